/*
 * Pins the text form of the messages the cluster exchanges: frames, the call parameters carried
 * inside them, base64, and the node and start records. Most tests drive a table of rows through an
 * encoder, a decoder or both, comparing whole texts and exact error messages, so key order and
 * wording are part of what is checked. Frames and call parameters each have two routes, one that
 * copies and one that consumes its argument and leaves large values where they are; the tests run
 * both on the same input and require equal results. The copying route serves as the reference for
 * the consuming one.
 */
#include "cluster/wire.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace qb {
namespace {

// An ID of 0 counts as empty, which is why the "report" row has no "id" key. Emptiness is judged
// per frame field only: the zeros inside the embedded "size" object are kept, since "p" and "r"
// are inserted as ready-made JSON.
TEST(FrameTest, EncodesKeysInOrderLeavingEmptyOnesOut) {
  // The want text is used twice, as the expected output of both encoders and as the input for
  // decoding back.
  struct Case {
    frame f;
    std::string want;
  };
  Case cases[] = {
      {{"call", 1, "poweroff", R"({"machine":"u-a"})", "", "", ""},
       R"({"t":"call","id":1,"m":"poweroff","p":{"machine":"u-a"}})"},
      {{"reply", 7, "", "", "", "", ""}, R"({"t":"reply","id":7})"},
      {{"reply", 8, "", "", R"({"size":{"MemoryMB":0,"CPUs":0},"id":"ab"})", "", ""},
       R"({"t":"reply","id":8,"r":{"size":{"MemoryMB":0,"CPUs":0},"id":"ab"}})"},
      {{"reply", 9, "", "", "", "no \"such\" thing", ""},
       R"({"t":"reply","id":9,"e":"no \"such\" thing"})"},
      {{"report", 0, "", R"({"name":"n"})", "", "", ""}, R"({"t":"report","p":{"name":"n"}})"},
      {{"data", 3, "", "", "", "", "a\nb\\c\x01 é"},
       "{\"t\":\"data\",\"id\":3,\"d\":\"a\\nb\\\\c\\u0001 é\"}"},
      // Text messages must be valid UTF-8: a stray byte becomes the replacement character.
      {{"data", 3, "", "", "", "", "x\xffy"}, R"({"t":"data","id":3,"d":"x\ufffdy"})"},
      {{"close", 3, "", "", "", "", ""}, R"({"t":"close","id":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeFrame(c.f), c.want);
    // The temporary selects the overload that consumes the frame and returns the text in parts;
    // joined() puts them together for comparison.
    EXPECT_EQ(encodeFrame(frame(c.f)).joined(), c.want);
    auto back = decodeFrame(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().message();
    EXPECT_EQ(back->Type, c.f.Type);
    EXPECT_EQ(back->ID, c.f.ID);
    EXPECT_EQ(back->Params, c.f.Params);
    EXPECT_EQ(back->Result, c.f.Result);
    EXPECT_EQ(back->Error, c.f.Error);
  }
}

// A chunk's frame is written around its "p" or "r" and read by cutting that out of the text:
// the same text and fields as the copying way, wherever the large value stands.
TEST(FrameTest, LargeValuesAreTakenInPlaceWithTheSameResult) {
  const std::string big = R"({"id":"ab","data":")" + std::string(100000, 'Q') + R"("})";
  const std::string small = R"({"id":"cd"})";
  // The rows move the large value around: in "p" alone, in "r" alone, in "r" after a small "p", in
  // "p" before a small "r", in both, and with another key after it.
  frame cases[] = {
      {"call", 5, "write_import", big, "", "", ""},
      {"reply", 6, "", "", big, "", ""},
      {"reply", 7, "", small, big, "", ""},
      {"reply", 8, "", big, small, "", ""},
      {"reply", 9, "", big, big, "", ""},
      // Not last: written the copying way.
      {"reply", 10, "", "", big, "failed", ""},
      {"data", 11, "", big, "", "", "text"},
  };
  for (const auto& f : cases) {
    // Passing the lvalue takes the copying encoder, whose text is the reference for the parts
    // written on the next line.
    const std::string want = encodeFrame(f);
    EXPECT_EQ(encodeFrame(frame(f)).joined(), want) << f.ID;
    auto copied = decodeFrame(want);
    std::string message = want;
    // Taken before the move, this view remembers where the message's characters are. A string this
    // long lives on the heap, so moving it hands over the same buffer; afterwards only the
    // addresses are compared.
    const std::string_view buffer(message.data(), message.size());
    auto taken = takeFrame(std::move(message));
    ASSERT_TRUE(copied && taken) << f.ID;
    // The large value is read where it came in.
    const std::string_view large =
        taken->Params.size() >= taken->Result.size() ? taken->Params.view() : taken->Result.view();
    // Both bounds are strict because a value inside an object has at least the opening brace
    // before it and the closing brace after it. In the row with id 9 both values are equally long
    // and the choice above falls on Params.
    EXPECT_TRUE(large.data() > buffer.data() && large.end() < buffer.end()) << f.ID;
    for (const auto* g : {&*copied, &*taken}) {
      EXPECT_EQ(g->Type, f.Type);
      EXPECT_EQ(g->ID, f.ID);
      EXPECT_EQ(g->Params, f.Params) << f.ID;
      EXPECT_EQ(g->Result, f.Result) << f.ID;
      EXPECT_EQ(g->Error, f.Error);
      EXPECT_EQ(g->Data, f.Data);
    }
  }
  // A later duplicate wins, as when copying.
  std::string twice = R"({"t":"call","p":)" + big + R"(,"p":)" + small + "}";
  auto taken = takeFrame(std::string(twice));
  ASSERT_TRUE(taken);
  // The first "p" is the one large enough to be cut out of the text, so this fails if that value
  // is kept once the small one has been read.
  EXPECT_EQ(taken->Params, small);
  // The value is complete but the frame's closing brace is missing: having found a large value
  // must not make the rest of the text go unchecked.
  auto bad = takeFrame(R"({"t":"call","p":)" + big);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "frame: not a JSON object");
}

TEST(FrameTest, DecodesEscapesAndKeepsEmbeddedValuesRaw) {
  auto replaced = decodeFrame(R"({"t":"data","d":"x\ufffdy"})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Data, "x\xEF\xBF\xBDy");
  // Covers a two-byte character, a surrogate pair that becomes one four-byte character (U+1F600),
  // and escaped slash and quote. The unknown key "x" is skipped with its nested value, and blanks
  // around the object are allowed.
  auto f = decodeFrame(
      R"( {"t":"data","id":12,"d":"\u00e9\ud83d\ude00\/\"","p": [1, {"a":null}],"x":{"y":[]}} )");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Type, "data");
  EXPECT_EQ(f->ID, 12);
  EXPECT_EQ(f->Data, "é\xF0\x9F\x98\x80/\"");
  // The space after the colon is dropped while those inside the array stay: the value is the exact
  // text from its first character to its last.
  EXPECT_EQ(f->Params, R"([1, {"a":null}])");
}

// Long strings are skipped many bytes at a time: what needs a look is found at every offset.
TEST(FrameTest, LongStringsAreCheckedAtEveryOffset) {
  // The offsets sit on and beside multiples of 8, 16, 32, 64 and 128, where a scan in blocks
  // changes from one block to the next. Offset 299 puts the tested piece directly before the
  // closing quote.
  for (size_t at : {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 100, 127, 128, 200, 299}) {
    // The filler always adds up to 299 characters, so only the position of the tested piece
    // varies, not the amount of text around it.
    const std::string before(at, 'a'), after(299 - at, 'b');
    auto text = [&](std::string_view x) {
      return R"({"t":"data","d":")" + before + std::string(x) + after + R"("})";
    };
    auto escaped = decodeFrame(text("\\n"));
    ASSERT_TRUE(escaped) << at;
    EXPECT_EQ(escaped->Data, before + "\n" + after) << at;
    auto wide = decodeFrame(text("é"));
    ASSERT_TRUE(wide) << at;
    EXPECT_EQ(wide->Data, before + "é" + after) << at;
    // Two raw control characters, with \x1f the highest one below the space, then a bare quote
    // that ends the string too early, and an escape JSON does not have.
    for (std::string_view bad : {"\x01", "\x1f", "\"", "\\q"}) {
      EXPECT_FALSE(decodeFrame(text(bad))) << at;
    }
  }
}

TEST(FrameTest, RefusesWhatIsNotAFrameNamingTheKey) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Broken syntax is reported for the frame as a whole; a well-formed value of the wrong type is
  // reported under its key. The messages never quote the value, as the "secret" row shows. The
  // twenty-digit id is a valid JSON number but exceeds the 64-bit maximum of 9223372036854775807,
  // and the thousand nested brackets must end in an ordinary error.
  Case cases[] = {
      {"not json", "frame: not a JSON object"},
      {"[1,2]", "frame: not a JSON object"},
      {R"({"t":"call"} trailing)", "frame: not a JSON object"},
      {R"({"t":"call","id":1)", "frame: not a JSON object"},
      {R"({"t":"a\qb"})", "frame: not a JSON object"},
      {"{\"t\":\"a\nb\"}", "frame: not a JSON object"},
      {R"({"t":1})", "frame.t: not a string"},
      {R"({"t":"call","id":"1"})", "frame.id: not a 64-bit integer"},
      {R"({"t":"call","id":1.5})", "frame.id: not a 64-bit integer"},
      {R"({"t":"call","id":99999999999999999999})", "frame.id: not a 64-bit integer"},
      {R"({"t":"data","d":{"secret":"s3cr3t"}})", "frame.d: not a string"},
      {std::string(1000, '[') + std::string(1000, ']'), "frame: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto f = decodeFrame(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().message(), c.want) << c.text;
  }
}

// The size is written even when it is all zeros, while the other unset fields are left out. The
// bytes 68 69 FF make the six-bit groups 26, 6, 39 and 63, which are the letters "aGn/".
TEST(CallParamsTest, AlwaysWritesSizeAndBase64Data) {
  callParams onlyID;
  onlyID.ID = "0123456789abcdef";
  EXPECT_EQ(encodeCallParams(onlyID),
            R"({"size":{"MemoryMB":0,"CPUs":0},"id":"0123456789abcdef"})");

  callParams all{"u-a", "s", "/d1", 512, {1024, 0.5}, "id1", "id0", 4194304, "hi\xff", true, {}};
  std::string want =
      R"({"machine":"u-a","secret":"s","drive":"/d1","mb":512,"size":{"MemoryMB":1024,"CPUs":0.5},)"
      R"("id":"id1","parent":"id0","max":4194304,"data":"aGn/","eof":true})";
  EXPECT_EQ(encodeCallParams(all), want);
  auto back = decodeCallParams(want, "p");
  ASSERT_TRUE(back) << back.error().message();
  // Encoding again checks all fields at once, because the expected text contains every key: one
  // lost or changed in decoding would alter it.
  EXPECT_EQ(encodeCallParams(*back), want);
  EXPECT_EQ(back->Data, "hi\xff");
  EXPECT_TRUE(back->Eof);
}

TEST(CallParamsTest, DecodesMissingAsEmptyAndRefusesWrongTypes) {
  // A null string reads like a missing one, and a key the decoder does not know is skipped
  // whatever its value.
  auto empty = decodeCallParams(R"({"machine":null,"other":[1]})", "p");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Machine, "");
  EXPECT_EQ(empty->MB, 0);
  // An escaped slash is still base64.
  auto escaped = decodeCallParams(R"({"data":"a\/8="})", "p");
  ASSERT_TRUE(escaped) << escaped.error().message();
  // Once the slash is unescaped, "a/8=" holds the groups 26, 63 and 60: the bytes 6B, which is
  // 'k', and FF, with the padding standing for the missing third byte.
  EXPECT_EQ(escaped->Data, std::string("k\xff", 2));

  struct Case {
    std::string text;
    std::string want;
  };
  // Errors carry the full path, starting with the name the caller passed in. Padding in the
  // middle, a leading space and an escaped quote are sound JSON strings, so they are blamed on
  // "data"; two strings without a comma or an unclosed object are blamed on the whole.
  Case cases[] = {
      {R"({"mb":"12"})", "p.mb: not a 64-bit integer"},
      {R"({"machine":7})", "p.machine: not a string"},
      {R"({"size":{"MemoryMB":1.5}})", "p.size.MemoryMB: not a 64-bit integer"},
      {R"({"size":{"CPUs":"1"}})", "p.size.CPUs: not a number"},
      {R"({"size":[]})", "p.size: not a JSON object"},
      {R"({"eof":1})", "p.eof: not a boolean"},
      {R"({"data":"not base64!"})", "p.data: illegal base64 data"},
      {R"({"data":"QQ==QQ=="})", "p.data: illegal base64 data"},
      {R"({"data":" QQ="})", "p.data: illegal base64 data"},
      {R"({"data":"QQ\"=="})", "p.data: illegal base64 data"},
      {R"({"data":"QQ==" "x"})", "p: not a JSON object"},
      {R"({"data":"QQ==})", "p: not a JSON object"},
      {"{\"data\":\"QQ==\"", "p: not a JSON object"},
      {R"({"data":5})", "p.data: not a base64 string"},
      {"\"text\"", "p: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto p = decodeCallParams(c.text, "p");
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.want) << c.text;
  }
}

// A chunk passed from one slave to another keeps its base64 text, in a form that needs no
// escaping when it is written again.
TEST(CallParamsTest, DataAsBase64IsTheTextThatIsWrittenAgain) {
  struct Case {
    std::string text;
    std::string want;
  };
  Case cases[] = {
      {R"({"id":"x","data":"aGn/","eof":true})", "aGn/"},
      // Escapes are undone by decoding it: the text written again is the standard form.
      {R"({"data":"a\/8="})", "a/8="},
      {R"({"data":"\u0061Gn/"})", "aGn/"},
      {R"({"data":null})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto p = decodeCallParams(c.text, "r", DataAs::base64);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->DataBase64, c.want) << c.text;
    // With DataAs::base64 the text goes to DataBase64 and Data stays empty, so the bytes are never
    // held in both forms.
    EXPECT_EQ(p->Data, "") << c.text;
    auto taken = takeCallParamsBase64(std::string(c.text), "r");
    ASSERT_TRUE(taken) << c.text << ": " << taken.error().message();
    EXPECT_EQ(taken->DataBase64, c.want) << c.text;
    EXPECT_EQ(taken->ID, p->ID);
    EXPECT_EQ(taken->Eof, p->Eof);
  }
  // Taken, text that needs no change stays in the parameters' buffer; of two "data" keys the
  // later one counts, whichever of them needed decoding.
  std::string params = R"({"id":"x","data":")" + std::string(1000, 'Q') + R"("})";
  // Remembered before the move, so that the check below can tell the original buffer from a copy.
  const char* buffer = params.data();
  auto inPlace = takeCallParamsBase64(std::move(params), "r");
  ASSERT_TRUE(inPlace);
  // The 18 characters before the data are {"id":"x","data":" including its opening quote.
  EXPECT_EQ(inPlace->DataBase64.view().data(), buffer + 18);
  EXPECT_EQ(inPlace->DataBase64, std::string(1000, 'Q'));
  // In the first row the unescaped text must give way to a plain slice of the buffer; in the
  // second the slice must give way to unescaped text.
  Case twice[] = {
      {R"({"data":"a\/8=","data":"aGn/"})", "aGn/"},
      {R"({"data":"aGn/","data":"a\/8="})", "a/8="},
  };
  for (const auto& c : twice) {
    auto copied = decodeCallParams(c.text, "r", DataAs::base64);
    auto taken = takeCallParamsBase64(std::string(c.text), "r");
    ASSERT_TRUE(copied && taken) << c.text;
    EXPECT_EQ(copied->DataBase64, c.want) << c.text;
    EXPECT_EQ(taken->DataBase64, c.want) << c.text;
  }

  // In the two rows that are not ASCII, six letters and two further bytes make eight, a multiple
  // of four, so the length alone would not give them away.
  Case bad[] = {
      {R"({"data":5})", "r.data: not a base64 string"},
      {R"({"data":"QQ\u0000="})", "r.data: illegal base64 data"},
      // Not ASCII: not written again in a text frame as it stands.
      {"{\"data\":\"QUJDRA\xc3\xa9\"}", "r.data: illegal base64 data"},
      {"{\"data\":\"QUJDRA\xff\xfe\"}", "r.data: illegal base64 data"},
      {R"({"data":"QQ==)", "r: not a JSON object"},
      {"{\"data\":\"QQ\n==\"}", "r: not a JSON object"},
  };
  for (const auto& c : bad) {
    auto p = decodeCallParams(c.text, "r", DataAs::base64);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.want) << c.text;
    auto taken = takeCallParamsBase64(std::string(c.text), "r");
    ASSERT_FALSE(taken) << c.text;
    EXPECT_EQ(taken.error().message(), c.want) << c.text;
  }

  // Wherever a byte that is not ASCII or an escape stands in a long text, it is seen.
  for (size_t i = 0; i < 100; ++i) {
    std::string data(100, 'Q');
    std::string nonASCII = data, escaped = data;
    // Two letters give way to two bytes, which keeps the length at 100. At i = 99 just one letter
    // is left to replace, and the text grows to 101.
    nonASCII.replace(i, 2, "\xc3\xa9");
    // The escape is two characters in the JSON but one after decoding, so the base64 text is again
    // 100 long and valid.
    escaped.replace(i, 1, "\\/");
    auto p = takeCallParamsBase64(R"({"data":")" + nonASCII + R"("})", "r");
    ASSERT_FALSE(p) << i;
    EXPECT_EQ(p.error().message(), "r.data: illegal base64 data");
    auto q = takeCallParamsBase64(R"({"data":")" + escaped + R"("})", "r");
    ASSERT_TRUE(q) << i;
    data[i] = '/';
    EXPECT_EQ(q->DataBase64, data) << i;
  }

  callParams relayed;
  relayed.ID = "i1";
  // Only DataBase64 is set, as when a chunk is passed on: the encoder writes it under "data" as it
  // stands, without encoding it a second time.
  relayed.DataBase64 = "aGn/";
  std::string text = encodeCallParams(relayed);
  EXPECT_EQ(text, R"({"size":{"MemoryMB":0,"CPUs":0},"id":"i1","data":"aGn/"})");
  // In parts, the same text, the data written from where it is.
  relayed.Eof = true;
  const std::string withEof = encodeCallParams(relayed);
  auto parts = encodeCallParamsText(callParams(relayed));
  EXPECT_EQ(parts.joined(), withEof);
  // The body part is the data alone. With Eof set, text follows the data too, so joined() has to
  // put something on both sides of it.
  EXPECT_EQ(parts.body, "aGn/");
  auto back = decodeCallParams(text, "p");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Data, "hi\xff");
}

// The slave orders a transfer's chunk calls by their id before decoding them.
TEST(CallParamsTest, IDIsReadWithoutTheRest) {
  struct Case {
    std::string text;
    std::string want;
  };
  Case cases[] = {
      {R"({"size":{"MemoryMB":0,"CPUs":0},"id":"0a1b","data":"QQ=="})", "0a1b"},
      {R"( { "id" : "xA" } )", "xA"},
      // What follows the id is left to decodeCallParams.
      {R"({"id":"ab","data":)", "ab"},
      {R"({"data":"QQ=="})", ""},
      {R"({"id":5})", ""},
      {R"({"size":{"MemoryMB":0)", ""},
      {"not json", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(callParamsID(c.text), c.want) << c.text;
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    auto text = base64Encode(bytes);
    // Each started group of three bytes takes four characters: 0 bytes give 0, 1 to 3 give 4, and
    // 4 give 8.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
    // The size has to allow for padding: "aGk=" is four characters but two bytes.
    EXPECT_EQ(base64DecodedSize(text), bytes.size());
    // Appending last makes the length equal n at the top of each round. The cast keeps the low
    // eight bits, so the values spread over the byte range: n = 7 gives 259, stored as 3.
    bytes += static_cast<char>(n * 37);
  }
  // A fixed text is needed besides the round trip, which would also succeed if encoder and decoder
  // shared the same mistake.
  EXPECT_EQ(base64Encode("hi"), "aGk=");
}

TEST(RecordsTest, NodeInfoAndStartSpecInTheLinkKeyOrder) {
  NodeInfo n;
  n.Name = "s1";
  n.Total = {4096, 2};
  n.Usable = {2048, 1.5};
  // The homes are given with "u-a" first but expected with "c-b" first, since they are written in
  // name order. The second drive's empty list is written as null.
  n.Drives = {{"/d1", 100, 10, {{"u-a", 5}, {"c-b", 7}}}, {"/d2", 1, 0, {}}};
  // A default Time is written as the first instant of year 1, not left out.
  n.Running = {{"u-a", Time{}}};
  std::string want =
      R"({"name":"s1","total":{"MemoryMB":4096,"CPUs":2},"usable":{"MemoryMB":2048,"CPUs":1.5},)"
      R"("drives":[{"path":"/d1","free_mb":100,"reserve_mb":10,"homes_mb":{"c-b":7,"u-a":5}},)"
      R"({"path":"/d2","free_mb":1,"reserve_mb":0,"homes_mb":null}],)"
      R"("running":[{"name":"u-a","since":"0001-01-01T00:00:00Z"}]})";
  EXPECT_EQ(encodeNodeInfo(n), want);
  auto back = decodeNodeInfo(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, n);

  auto nulls = decodeNodeInfo(
      R"({"name":"s","total":null,"usable":{"MemoryMB":1,"CPUs":1},"drives":null,"running":null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_TRUE(nulls->Drives.empty());
  // A drive without the list (a peer that does not send it) holds unknown homes, not none;
  // null is an empty list. Encoding keeps the difference.
  auto unknown = decodeNodeInfo(
      R"({"name":"s","drives":[{"path":"/d1","free_mb":1},{"path":"/d2","homes_mb":null}]})");
  ASSERT_TRUE(unknown) << unknown.error().message();
  ASSERT_EQ(unknown->Drives.size(), 2u);
  EXPECT_FALSE(unknown->Drives[0].HomesKnown);
  EXPECT_TRUE(unknown->Drives[1].HomesKnown);
  EXPECT_EQ(*decodeNodeInfo(encodeNodeInfo(*unknown)), *unknown);
  // The first and last place of the key coincide, so it is not written for both drives; an unknown
  // list stays absent instead of turning into null.
  EXPECT_EQ(encodeNodeInfo(*unknown).find("homes_mb"), encodeNodeInfo(*unknown).rfind("homes_mb"));
  auto bad = decodeNodeInfo(R"({"running":[{"name":"u-a","since":"yesterday"}]})");
  ASSERT_FALSE(bad);
  // The path includes the index of the list element, so a wrong entry can be found in a long list.
  EXPECT_EQ(bad.error().message(), "p.running[0].since: not an RFC 3339 time");

  StartSpec s{"u-a", "quaybox u-a", "sec", {2048, 1}, "/d1", 10240, {{"K", "v"}}};
  std::string wantSpec =
      R"({"machine":"u-a","description":"quaybox u-a","secret":"sec",)"
      R"("size":{"MemoryMB":2048,"CPUs":1},"drive":"/d1","storage_max_mb":10240,"env":{"K":"v"}})";
  EXPECT_EQ(encodeStartSpec(s), wantSpec);
  auto spec = decodeStartSpec(wantSpec);
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, s);
  StartSpec noEnv = s;
  noEnv.Env.clear();
  // An empty environment is written as null rather than dropped, unlike "fresh" below.
  EXPECT_NE(encodeStartSpec(noEnv).find(R"("env":null)"), std::string::npos);
  auto wrong = decodeStartSpec(R"({"machine":"u-a","env":{"K":1}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "p.env.K: not a string");

  // "fresh" only when set, so every other start is the record it was.
  StartSpec fresh = s;
  fresh.Fresh = true;
  // The expected text is the plain record without its closing brace, followed by the extra key and
  // a new brace, so "fresh" must come last.
  EXPECT_EQ(encodeStartSpec(fresh), wantSpec.substr(0, wantSpec.size() - 1) + R"(,"fresh":true})");
  EXPECT_EQ(*decodeStartSpec(encodeStartSpec(fresh)), fresh);
}

}  // namespace
}  // namespace qb
