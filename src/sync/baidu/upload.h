// Block upload: the file's folder, 4 MiB blocks with their MD5 digests, the
// upload host found once per client, precreate, the blocks the service asks
// for (one request each, in order) and the create that joins them
// (overwriting the file). Nothing is resumed across calls.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "sync/baidu/client.h"

namespace quillora::sync::baidu {

// A host name or address with an optional port, nothing else.
bool is_bare_host(std::string_view host);

std::expected<void, StoreError> upload(const BaiduClient& client, std::string_view rel_path, std::string data,
                                        const std::stop_token& stop = {});

}  // namespace quillora::sync::baidu
