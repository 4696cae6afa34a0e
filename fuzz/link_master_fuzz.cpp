// The cluster link as the master reads it: a slave's reports, and its answers to every call the
// master makes of a remote node, a transfer's chunk calls and an agent stream among them. Each
// batch of the input is what the slave sends after the master's next call.
#include <thread>

#include "cluster/remote.h"
#include "fuzz.h"
#include "peer.h"

namespace {

bool isCall(std::string_view frame) {
  return frame.starts_with("{\"t\":\"call\"");
}

}  // namespace

QB_FUZZ_TARGET(link_master) {
  auto conn = std::make_shared<qb::fuzz::ScriptedConn>(
      qb::fuzz::batches(qb::fuzz::text(data, size)), isCall);
  auto l = qb::link::newLink(conn);
  // A fixed clock: a report is fresh for as long as the input plays.
  auto remote = std::make_shared<qb::Remote>("n1", [] { return qb::Time{std::chrono::hours(1)}; });
  qb::Remote* r = remote.get();
  l->onReport = [r](const qb::NodeInfo& info) { r->setInfo(info); };
  qb::link* raw = l.get();
  l->onCall = [raw](const qb::frame& f) {
    raw->reply(f.ID, std::nullopt, qb::fail(qb::Error("the master takes no calls")));
  };
  (void)remote->setLink(l);
  std::thread reader([l] { l->run(); });
  // Waits for the first report (the input's first batch) as the master does before it calls.
  for (int i = 0; i < 100 && !remote->Online() && !l->done(); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  const qb::Context ctx = qb::Context::background().withTimeout(std::chrono::seconds(10));
  (void)remote->Info(ctx);
  (void)remote->Running(ctx);
  (void)remote->IsRunning("u-a");
  qb::StartSpec spec{"u-a", "a", "s", {1024, 1}, "/d1", 1024, {{"K", "v"}}};
  (void)remote->Start(ctx, spec);
  (void)remote->SetLimits(ctx, "u-a", {2048, 2});
  (void)remote->SetQuota(ctx, "/d1", "u-a", 2048);
  (void)remote->Poweroff(ctx, "u-a");
  (void)remote->WaitStopped(ctx, "u-a");
  if (auto exp = remote->ExportHome(ctx, "/d1", "u-a", "")) {
    for (int i = 0; i < 2; ++i) {
      auto c = remote->ReadExport(ctx, *exp, 1024);
      if (!c || c->End) break;
    }
    (void)remote->ReadExportBase64(ctx, *exp, 1024);
    (void)remote->CloseExport(ctx, *exp);
  }
  if (auto imp = remote->ImportHome(ctx, "/d1", "u-a")) {
    (void)remote->WriteImport(ctx, *imp, "data");
    (void)remote->WriteImportBase64(ctx, *imp, "ZGF0YQ==");
    (void)remote->EndReceive(ctx, *imp);
    (void)remote->FinishImport(ctx, *imp, 1024);
    (void)remote->AbortImport(ctx, *imp);
  }
  (void)remote->DeleteHome(ctx, "/d1", "u-a");
  if (auto agent = remote->DialAgent(ctx, "u-a", "s")) {
    (void)(*agent)->Write(ctx, "{}");
    while ((*agent)->Read(ctx.withTimeout(std::chrono::milliseconds(50)))) {
    }
    (void)(*agent)->Close();
  }
  (void)l->Close();
  reader.join();
  l->onReport = nullptr;
}
