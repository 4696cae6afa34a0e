// Moving home folders between nodes is not built yet: every transfer operation says so.
#include "host/local.h"

namespace qb {

namespace {

Error unsupported(const std::string& node) {
  return errorf("home transfer is not supported on node {} yet", node);
}

}  // namespace

Result<std::string> Local::ExportHome(const Context&, const std::string&, const std::string&,
                                      const std::string&) {
  return fail(unsupported(name));
}

Result<ExportChunk> Local::ReadExport(const Context&, const std::string&, int64_t) {
  return fail(unsupported(name));
}

Status Local::CloseExport(const Context&, const std::string&) {
  return fail(unsupported(name));
}

Result<std::string> Local::ImportHome(const Context&, const std::string&, const std::string&) {
  return fail(unsupported(name));
}

Status Local::WriteImport(const Context&, const std::string&, std::string_view) {
  return fail(unsupported(name));
}

Status Local::EndReceive(const Context&, const std::string&) {
  return fail(unsupported(name));
}

Status Local::FinishImport(const Context&, const std::string&, int64_t) {
  return fail(unsupported(name));
}

Status Local::AbortImport(const Context&, const std::string&) {
  return fail(unsupported(name));
}

}  // namespace qb
