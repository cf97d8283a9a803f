/*
 * Reads the arguments of the two PDF commands, and the export module does the rendering and
 * writing. Rendering passes the calling window's label and the stop token along. Saving checks the
 * window, the number of items, their total size and the folder grant, in that order, before any
 * file is written.
 */
#include "commands/pdf_export_commands.h"

#include "bridge/command_args.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "export/pdf_export.h"

namespace quillora::commands {

namespace pdf_commands {

using exports::pdf::PdfRenderRequest;
using exports::pdf::PdfSaveItem;
using exports::pdf::check_export_folder_grant;
using exports::pdf::kMainLabel;
using exports::pdf::kMaxSaveBytes;
using exports::pdf::kMaxSaveItems;
using exports::pdf::render_note_pdf;
using exports::pdf::save_pdf_files;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSaveNotMainWindow = "只允许从主窗口保存导出文件";
// The figures in this text are written out by hand, so change them together with kMaxSaveItems and
// kMaxSaveBytes.
constexpr std::string_view kSaveBatchLimits = "一次最多导出 100 篇、总计 160 MB，请分批导出";

Json render_note_pdf_command(bridge::CommandContext& ctx, const Json& args) {
  const auto request = bridge::required_arg<PdfRenderRequest>(ctx, args, "request");
  return render_note_pdf(ctx.app, ctx.label, request, ctx.stop);
}

Json save_pdf_exports_command(bridge::CommandContext& ctx, const Json& args) {
  const auto items = bridge::required_arg<std::vector<PdfSaveItem>>(ctx, args, "items");
  const auto export_dir = bridge::required_arg<std::string>(ctx, args, "exportDir");
  const auto grant = bridge::required_arg<std::string>(ctx, args, "targetGrant");
  const auto policy = file_frame::policy_of(ctx);
  if (ctx.label != kMainLabel) throw Error(std::string(kSaveNotMainWindow));
  // An empty batch is refused with the same text as one that is too large.
  if (items.empty() || items.size() > kMaxSaveItems) throw Error(std::string(kSaveBatchLimits));
  std::size_t total = 0;
  // The limit applies to the sum, not to each item: two PDFs of 90 MB make 180 MB and are refused.
  for (const auto& item : items) total += item.data.size();
  if (total > kMaxSaveBytes) throw Error(std::string(kSaveBatchLimits));
  // Checked last, so a batch refused for its window or size never reaches the grant. The folder
  // returned here, not the raw argument, is where the files go.
  const fs::path folder = check_export_folder_grant(*policy, export_dir, grant);
  return save_pdf_files(folder, items);
}

}  // namespace
}  // namespace pdf_commands

std::vector<bridge::CommandEntry> pdf_export_commands() {
  using bridge::CommandMode;
  return {
      {"render_note_pdf", CommandMode::Async, pdf_commands::render_note_pdf_command},
      {"save_pdf_exports", CommandMode::Async, pdf_commands::save_pdf_exports_command},
  };
}

}  // namespace quillora::commands
