#include "core/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "core/error.h"

namespace quillora::curl_library {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <typename F>
void bind(void* handle, F& slot, const char* name) {
  void* found = ::dlsym(handle, name);
  if (found == nullptr) throw Error(std::string(kLibrary) + " lacks " + name);
  slot = reinterpret_cast<F>(found);
}

Api load() {
  // Never closed: handles and callbacks of libcurl may live until exit.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw Error(std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "unknown error"));
  }
  Api api{};
  bind(handle, api.easy_init, "curl_easy_init");
  bind(handle, api.easy_cleanup, "curl_easy_cleanup");
  bind(handle, api.easy_reset, "curl_easy_reset");
  bind(handle, api.easy_setopt, "curl_easy_setopt");
  bind(handle, api.easy_getinfo, "curl_easy_getinfo");
  bind(handle, api.easy_strerror, "curl_easy_strerror");
  bind(handle, api.multi_init, "curl_multi_init");
  bind(handle, api.multi_cleanup, "curl_multi_cleanup");
  bind(handle, api.multi_setopt, "curl_multi_setopt");
  bind(handle, api.multi_add_handle, "curl_multi_add_handle");
  bind(handle, api.multi_remove_handle, "curl_multi_remove_handle");
  bind(handle, api.multi_perform, "curl_multi_perform");
  bind(handle, api.multi_poll, "curl_multi_poll");
  bind(handle, api.multi_wakeup, "curl_multi_wakeup");
  bind(handle, api.multi_info_read, "curl_multi_info_read");
  bind(handle, api.multi_strerror, "curl_multi_strerror");
  bind(handle, api.share_init, "curl_share_init");
  bind(handle, api.share_setopt, "curl_share_setopt");
  bind(handle, api.share_cleanup, "curl_share_cleanup");
  bind(handle, api.slist_append, "curl_slist_append");
  bind(handle, api.slist_free_all, "curl_slist_free_all");
  bind(handle, api.url, "curl_url");
  bind(handle, api.url_set, "curl_url_set");
  bind(handle, api.url_cleanup, "curl_url_cleanup");
  CURLcode (*global_init)(long) = nullptr;
  bind(handle, global_init, "curl_global_init");
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error(std::string(kLibrary) + " did not initialise");
  return api;
}

}  // namespace

const Api& curl() {
  // Thread-safe once; a load that throws is tried again on the next call.
  static const Api api = load();
  return api;
}

}  // namespace quillora::curl_library
