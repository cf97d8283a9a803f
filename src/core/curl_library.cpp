/*
 * Opens libcurl at run time, fills a table with its functions and initialises it before handing
 * the table out. The table is returned only when every lookup and the global initialisation have
 * succeeded, so callers never see a partly filled one.
 */
#include "core/curl_library.h"

#include <string>

#include "core/error.h"
#include "core/loaded_library.h"

namespace quillora::curl_library {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

Api load() {
  // Never closed: handles and callbacks of libcurl may live until exit.
  void* handle = loaded_library::open(kLibrary);
  // The slot is taken by its own type, so each function pointer keeps the signature declared in
  // Api. A new entry there needs its own bind line here; without one it stays null.
  const auto bind = [handle](auto& slot, const char* name) { loaded_library::bind(handle, kLibrary, slot, name); };
  Api api{};
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_setopt, "curl_multi_setopt");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  bind(api.share_init, "curl_share_init");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.share_cleanup, "curl_share_cleanup");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_set, "curl_url_set");
  bind(api.url_cleanup, "curl_url_cleanup");
  // Kept out of the table because it is needed only here, before any other libcurl function is
  // called.
  CURLcode (*global_init)(long) = nullptr;
  bind(global_init, "curl_global_init");
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error(std::string(kLibrary) + " did not initialise");
  return api;
}

}  // namespace

// The reference stays valid until the static table is destroyed at exit, so callers may keep it.
const Api& curl() {
  // Thread-safe once; a load that throws is tried again on the next call.
  static const Api api = load();
  return api;
}

}  // namespace quillora::curl_library
