// What the remote-storage interface does with a Baidu client: the walk of
// the application folder (pages of 1000, internal folders of the sync root
// not entered, at most 10000 folders and 100 levels), the download under a
// 90 s inactivity watchdog, and the deletion of one file with the check of
// its reply.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/baidu/client.h"
#include "sync/remote_entry.h"

namespace quillora::sync::baidu {

inline constexpr std::string_view kWalkBound = "百度目录遍历超过上限";
inline constexpr std::string_view kOutsideAppDir = "百度返回了应用目录之外的路径";
inline constexpr std::string_view kBadItemPath = "百度返回了非法文件路径";

std::expected<std::vector<remote::RemoteEntry>, StoreError> walk(const BaiduClient& client, std::string_view root,
                                                                  const std::stop_token& stop = {});

std::expected<std::string, StoreError> watched_download(const BaiduClient& client, std::string_view path,
                                                         const std::stop_token& stop = {});

std::expected<void, StoreError> check_baidu_delete_result(std::string_view body);
std::expected<void, StoreError> delete_file(const BaiduClient& client, std::string_view path,
                                             const std::stop_token& stop = {});

}  // namespace quillora::sync::baidu
