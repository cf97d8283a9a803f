// The requests of the collection commands: pairing, device pairing, status,
// inbox pull, acknowledgement, unbinding and attachment download. Each makes
// at most one request through the pieces of connection.h and returns its
// record; failures throw quillora::Error with the user-facing text.
//
// Only two calls change the stored binding: a first pairing stores it, and a
// 401 answer to the status query or the unbind (or a 2xx unbind) deletes it.
// No other answer, 401 included, touches it. `stop` ends a request within
// 100 ms with the connection text.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "wechat/collection/connection.h"
#include "wechat/collection/records.h"

namespace quillora::wechat::collection {

inline constexpr std::string_view kDeviceConnectFailed = "无法连接拾笺盒服务: ";
inline constexpr std::string_view kDownloadFailed = "无法下载拾笺盒图片: ";
inline constexpr std::string_view kDownloadReadFailed = "无法读取拾笺盒图片: ";
inline constexpr std::string_view kAttachmentIdInvalid = "附件标识无效";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr int kPullLimit = 20;

// 1 to 80 bytes of A-Z, a-z, 0-9 and "-".
bool is_inbox_identifier(std::string_view id);
// The first Content-Type as it is when it holds only visible ASCII and tabs;
// otherwise (or when absent) application/octet-stream.
std::string attachment_media_type(const std::optional<std::string>& content_type);

PairingCreated create_inbox_pairing(const InboxSettings& settings, std::string_view server_url,
                                    std::string_view device_name, std::stop_token stop = {});
PairingCreated create_inbox_device_pairing(const InboxSettings& settings, std::string_view server_url,
                                           std::stop_token stop = {});
// The not-paired status when no usable binding is stored for this address.
WechatInboxStatus get_inbox_status(const InboxSettings& settings, std::string_view server_url,
                                   std::stop_token stop = {});
WechatInboxPull pull_inbox(const InboxSettings& settings, std::string_view server_url,
                           std::optional<std::int64_t> cursor, std::stop_token stop = {});
void acknowledge_inbox_item(const InboxSettings& settings, std::string_view server_url, std::string_view item_id,
                            std::stop_token stop = {});
void unbind_inbox(const InboxSettings& settings, std::string_view server_url, std::stop_token stop = {});
// The body is read up to settings.max_attachment_bytes.
WechatInboxAttachmentData download_inbox_attachment(const InboxSettings& settings, std::string_view server_url,
                                                    std::string_view item_id, std::string_view attachment_id,
                                                    std::string file_name, std::stop_token stop = {});

}  // namespace quillora::wechat::collection
