// The cluster link as a slave reads it: the master's calls (chunk calls and agent streams among
// them) served against a node, with the stream data that follows.
#include "cluster/slave.h"
#include "fuzz.h"
#include "peer.h"
#include "platform/tasks.h"

QB_FUZZ_TARGET(link_slave) {
  auto conn =
      std::make_shared<qb::fuzz::ScriptedConn>(qb::fuzz::batches(qb::fuzz::text(data, size)));
  qb::fuzz::NullNode node;
  qb::TaskGroup bridges;
  const qb::Context ctx = qb::Context::background().withTimeout(std::chrono::seconds(10));
  auto l = qb::link::newLink(conn);
  qb::link* raw = l.get();
  l->onCall = [&](const qb::frame& f) {
    (void)qb::callParamsID(f.Params);  // the lane of a chunk call
    qb::serveCall(ctx, *raw, node, f, bridges);
  };
  l->run();
  bridges.wait();
  (void)l->Close();
}
