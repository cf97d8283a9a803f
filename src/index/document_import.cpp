/*
 * Prepares previews of converted documents and tracks them in a registry until they are used,
 * cancelled or expired. prepare_document_import registers its request before the converter starts,
 * so that cancel_request, called meanwhile, finds it and raises the flag the converter loop polls.
 * A successful request stays registered until take_preview removes it. Cancelling an id normally
 * leaves a marker, which makes a registration arriving late under the same id fail.
 */
#include "index/document_import.h"

#include <sys/stat.h>

#include "access/path_policy.h"
#include "core/error.h"
#include "core/log.h"
#include "core/error_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dirs.h"

namespace quillora::document_import {

namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

void check_id(const std::string& id) {
  if (!uuid::parse(id)) fail(kBadRequestId);
}

// The cast drops fractions of a second: an age of 1199.9 s counts as 1199 and is kept, while
// exactly 1200 s is expired.
bool aged_out(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kRequestLifetime;
}

bool request_expired(const DocumentImportRequest& request, std::chrono::steady_clock::time_point now) {
  return aged_out(request.created, now);
}

// Purges expired markers and, when `actives` is set, expired active entries
// (their requests are flagged cancelled and handed to `released`).
void purge(DocumentImportState& state, bool actives, std::vector<SharedRequest>& released) {
  const auto now = state.settings.clock();
  for (auto it = state.registry.begin(); it != state.registry.end();) {
    bool drop = false;
    if (auto* request = std::get_if<SharedRequest>(&it->second)) {
      // Raising the flag also stops a converter still running on this request, at its next poll.
      if (actives && request_expired(**request, now)) {
        (*request)->cancelled.store(true);
        released.push_back(std::move(*request));
        drop = true;
      }
    } else {
      drop = aged_out(std::get<CancellationMarker>(it->second).made, now);
    }
    // erase returns the following entry and invalidates the erased one, so the loop header must
    // not advance the iterator itself.
    it = drop ? state.registry.erase(it) : std::next(it);
  }
}

bool is_directory_not_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error(error_text::io_errno(errno));
  return S_ISDIR(st.st_mode);
}

}  // namespace

void to_json(OrderedJson& json, const DocumentImportPreview& preview) {
  json = OrderedJson::object();
  json["id"] = preview.id;
  json["title"] = preview.title;
  json["sourceName"] = preview.source_name;
  json["markdown"] = preview.markdown;
  json["imageCount"] = preview.image_count;
  json["warnings"] = preview.warnings;
}

// "report.v2.docx" becomes "report.v2" and ".docx" stays whole. Without the first test, ".." would
// be cut to ".".
std::string title_from_source_name(std::string_view name) {
  if (name == "..") return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

fs::path converter_program(const DocumentImportState& state) {
  return converter_path(state.settings.resource_dir ? *state.settings.resource_dir : program_resource_dir());
}

fs::path work_root(const DocumentImportState& state) {
  if (state.settings.work_root) return *state.settings.work_root;
  try {
    return platform::dirs::local_data_dir() / kWorkRootName;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

void register_preview(DocumentImportState& state, const std::string& id, SharedRequest request) {
  check_id(id);
  std::vector<SharedRequest> released;  // destroyed after the lock is let go
  std::lock_guard lock(state.mutex);
  // Purging comes before the two tests below, so an expired entry neither blocks its id nor uses
  // up a place.
  purge(state, true, released);
  if (state.registry.contains(id)) fail(kCancelledOrDuplicate);
  std::size_t active = 0;
  // Markers add 0, so only live requests count towards the limit of 8.
  for (const auto& [key, entry] : state.registry) active += std::holds_alternative<SharedRequest>(entry);
  if (active >= kMaxActiveRequests) fail(kTooManyConversions);
  state.registry.emplace(id, std::move(request));
}

void cancel_request(DocumentImportState& state, const std::string& id) {
  check_id(id);
  std::vector<SharedRequest> released;
  std::lock_guard lock(state.mutex);
  if (auto it = state.registry.find(id); it != state.registry.end()) {
    if (auto* request = std::get_if<SharedRequest>(&it->second)) {
      (*request)->cancelled.store(true);
      released.push_back(std::move(*request));
    }
    // The old entry must go first, because emplace leaves an existing key untouched. Cancelling an
    // id again thereby renews its marker's time.
    state.registry.erase(it);
  }
  purge(state, false, released);
  if (state.registry.size() >= kMarkerRoom) return;
  state.registry.emplace(id, CancellationMarker{state.settings.clock()});
}

// Has to run before this process makes its first working folder, since it cannot tell a live
// folder from a leftover one. `swept` is set only at the end, so a sweep that failed is tried
// again by the next call.
void sweep_work_folder(DocumentImportState& state, const fs::path& root) {
  std::lock_guard lock(state.mutex);
  if (state.swept) return;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw Error(error_text::io(ec));
  fs::directory_iterator it(root, ec);
  if (ec) throw Error(error_text::io(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw Error(error_text::io(ec));
    const fs::path entry = it->path();
    if (!uuid::parse(text::lossy_utf8(entry.filename().native()))) continue;
    // A link to a directory is skipped as well, so only real directories named by a UUID are
    // removed.
    if (!is_directory_not_link(entry)) continue;
    fs::remove_all(entry, ec);
    if (ec) throw Error(error_text::io(ec));
  }
  // A failed increment turns the iterator into the end iterator and the loop stops without
  // entering its body, so the error is reported here.
  if (ec) throw Error(error_text::io(ec));
  state.swept = true;
}

SharedRequest take_preview(DocumentImportState& state, const std::string& id) {
  std::lock_guard lock(state.mutex);
  auto it = state.registry.find(id);
  if (it == state.registry.end() || !std::holds_alternative<SharedRequest>(it->second)) fail(kPreviewGone);
  SharedRequest request = std::get<SharedRequest>(it->second);
  if (request_expired(*request, state.settings.clock()) || request->cancelled.load()) fail(kPreviewExpired);
  // A refused take leaves the entry registered, so a preview still converting can be taken later.
  // After a successful take, a second one gets kPreviewGone.
  if (!request->stored_conversion()) fail(kNotConvertedYet);
  state.registry.erase(it);
  return request;
}

DocumentImportPreview prepare_document_import(DocumentImportState& state, path_policy::PathPolicy& policy,
                                              const std::string& id, const DocumentSource& source,
                                              const std::string& expected_root) {
  // Looked up first, so a missing converter is reported before anything is swept or copied.
  const fs::path converter = converter_program(state);
  const fs::path root = policy.notes_root();
  const fs::path expected = path_policy::canonicalize(expected_root);
  if (!path_policy::same_path(expected, root)) fail(kLibrarySwitched);
  const fs::path document = resolve_source(source, policy);
  const fs::path folder = work_root(state);
  sweep_work_folder(state, folder);
  SharedRequest request = prepare_source(root, folder, document);
  register_preview(state, id, request);
  Conversion conversion;
  try {
    conversion = run_converter(*request, converter, state.settings.time_limit);
  } catch (const std::exception&) {
    try {
      cancel_request(state, id);
    } catch (const std::exception& e) {
      // The conversion's own failure is the one reported; the work folder's sweep takes what is left.
      log::get("quillora_lib::index::document_import")->warn("Cancelling import {} failed: {}", id, e.what());
    }
    // The inner handler has ended by now, so this rethrows the conversion's exception and not one
    // from cancel_request.
    throw;
  }
  return DocumentImportPreview{id,
                               title_from_source_name(request->source_name),
                               request->source_name,
                               conversion.markdown,
                               conversion.assets.size(),
                               conversion.warnings};
}

}  // namespace quillora::document_import
