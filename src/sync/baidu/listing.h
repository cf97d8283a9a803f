// Listing, folder creation and the account identity of the Baidu store.
//
// list_dir reads one page of one folder and records every listed file's
// (fs_id, size) in the client's file-id cache. An HTTP 404 is never an empty
// page nor a missing folder: only the service's own errno says that.
// create_dir probes with a one-item listing, creates only a missing folder,
// counts "already exists" as done, confirms by listing and remembers the
// folder for the client's life. ensure_app_dir walks from "/apps/Quillora"
// down through "sync-v3" and every segment of the relative folder.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/baidu/client.h"
#include "sync/baidu/records.h"

namespace quillora::sync::baidu {

inline constexpr std::uint64_t kPageSize = 1000;

inline constexpr std::string_view kList404 = "百度目录服务响应异常（状态码 404，尚未确认文件状态）";
inline constexpr std::string_view kListWithoutList = "百度列表响应缺少文件清单，未视为空目录";
inline constexpr std::string_view kCreateDirInvalid = "创建百度目录响应无效";

// One page of a folder. The failure's kind comes from the store's code
// (baidu_errno_kind) or a 401/403 status; a 404 of the listing service is kOther.
std::expected<std::vector<ListItem>, StoreError> list_dir(const BaiduClient& client, std::string_view dir,
                                                          std::uint64_t start, std::uint64_t limit,
                                                          const std::stop_token& stop = {});

std::expected<void, StoreError> create_dir(const BaiduClient& client, const std::string& path,
                                            const std::stop_token& stop = {});

std::expected<void, StoreError> ensure_app_dir(const BaiduClient& client, std::string_view relative,
                                                const std::stop_token& stop = {});

// "uk", a line feed and the application folder; also cached process-wide.
std::expected<std::string, std::string> account_identity(const BaiduClient& client,
                                                         const std::stop_token& stop = {});

}  // namespace quillora::sync::baidu
