/*
 * Serves three network commands that read an access token and an optional cloud name, then hand
 * over to the OneNote listing or to the import functions. The two imports share one shape:
 * context_of builds a GraphImportContext, an empty selection is refused, the notes root is filled
 * in, and the import's result is returned as JSON. Listing needs neither the database nor the
 * notes root, so it works through the client alone.
 */
#include "commands/file_commands_graph_import.h"

#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "bridge/command_args.h"
#include "cloud_office/onenote.h"
#include "cloud_office/onenote_import.h"

namespace quillora::commands {

using exports::GraphImportContext;
using exports::import_microsoft365;
using exports::import_onenote_sections;
using exports::kNoKinds;
using exports::kNoSections;

namespace fs = std::filesystem;
namespace {

namespace on = cloud_office::onenote;

// Hands both shared pointers back through the out parameters, so the handler's locals keep the
// policy and the database alive while the context made from *policy and *db is in use. The root is
// left empty here and must be set before the import starts.
GraphImportContext context_of(bridge::CommandContext& ctx, std::shared_ptr<path_policy::PathPolicy>& policy,
                              std::shared_ptr<db::DbState>& db) {
  policy = file_frame::policy_of(ctx);
  db = file_frame::db_of(ctx);
  return GraphImportContext{*policy, *db, fs::path(), ctx.stop};
}

Json onenote_list_library_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto token = bridge::required_arg<std::string>(ctx, args, "accessToken");
  const auto cloud = bridge::optional_arg<std::string>(ctx, args, "cloud").value_or("global");
  const auto client = on::OneNoteClient::make(token, cloud);
  auto library = on::list_onenote_library(client, ctx.stop);
  // The listing reports failure as a value; throwing it as Error makes the command fail the way
  // the others do.
  if (!library) throw Error(library.error());
  return *library;
}

Json import_onenote_sections_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto token = bridge::required_arg<std::string>(ctx, args, "accessToken");
  const auto ids = bridge::required_arg<std::vector<std::string>>(ctx, args, "sectionIds");
  const auto cloud = bridge::optional_arg<std::string>(ctx, args, "cloud").value_or("global");
  std::shared_ptr<path_policy::PathPolicy> policy;
  std::shared_ptr<db::DbState> db;
  GraphImportContext gctx = context_of(ctx, policy, db);
  // An empty list is refused before the notes root is asked for and before the import is called.
  if (ids.empty()) throw Error(std::string(kNoSections));
  gctx.root = policy->notes_root();
  return import_onenote_sections(gctx, token, ids, cloud);
}

Json import_microsoft365_handler(bridge::CommandContext& ctx, const Json& args) {
  const auto token = bridge::required_arg<std::string>(ctx, args, "accessToken");
  const auto kinds = bridge::required_arg<std::vector<std::string>>(ctx, args, "kinds");
  const auto cloud = bridge::optional_arg<std::string>(ctx, args, "cloud").value_or("global");
  std::shared_ptr<path_policy::PathPolicy> policy;
  std::shared_ptr<db::DbState> db;
  GraphImportContext gctx = context_of(ctx, policy, db);
  if (kinds.empty()) throw Error(std::string(kNoKinds));
  gctx.root = policy->notes_root();
  return import_microsoft365(gctx, token, kinds, cloud);
}

}  // namespace

std::vector<bridge::CommandEntry> graph_import_commands() {
  return {
      {"onenote_list_library", bridge::CommandMode::Network, onenote_list_library_handler},
      {"import_onenote_sections", bridge::CommandMode::Network, import_onenote_sections_handler},
      {"import_microsoft365", bridge::CommandMode::Network, import_microsoft365_handler},
  };
}

}  // namespace quillora::commands
