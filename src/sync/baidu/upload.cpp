/*
 * Uploads one file in three steps: a precreate request with the size and block digests, the blocks
 * still wanted, and a create request that repeats the size and digests. Before that the parent
 * folder is ensured and, while the client still has its default upload address, another host is
 * asked for. The client carries state between uploads: the upload address and the file ids by
 * path. Requests built here go through send_with_retries as lambdas that make them anew. Apart
 * from the host lookup, the first failing step ends the upload with its error.
 */
#include "sync/baidu/upload.h"

#include <fmt/core.h>

#include <cstdint>
#include <vector>

#include "core/url.h"
#include "sync/baidu/listing.h"
#include "sync/baidu/query.h"
#include "sync/baidu/records.h"

namespace quillora::sync::baidu {
namespace {

// The Content-Type header and the delimiters in the body must carry the same text, so send_block
// and multipart_block both take it from here.
constexpr std::string_view kBoundary = "quillora-baidu-block-7f3a91c2";

std::string form_post_url(const BaiduClient& client, std::string_view method) {
  return fmt::format("{}?method={}&access_token={}", client.file_api_url(), method,
                     baidu_query_encode(client.access_token()));
}

http::Request form_request(const BaiduClient& client, const std::string& address, const url::QueryPairs& form,
                           const std::stop_token& stop) {
  http::Request r = client.request("POST", address, stop);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = url::form_urlencode(form);
  return r;
}

// Best effort: on a failed exchange or an unusable host it returns silently and the current
// address stays in use.
void locate_upload_host(const BaiduClient& client, const std::stop_token& stop) {
  const std::string address = fmt::format("{}?method=locateupload&app_id={}&access_token={}",
                                          client.api_url(kLocatePath), kAppId,
                                          baidu_query_encode(client.access_token()));
  auto exchange = send_with_retries(client, [&] { return client.request("GET", address, stop); }, stop);
  if (!exchange || !exchange->ok()) return;
  auto reply = read_locate_response(exchange->body);
  if (!reply || !reply->host) return;
  std::string host = *reply->host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  // The host is pasted into an https address, so a reply with a scheme, path or user part is
  // dropped: "a/b" fails on the slash.
  if (!is_bare_host(host)) return;
  std::string located = fmt::format("https://{}{}", host, kSuperfilePath);
  // Blocks carry the access token: a host outside the store's domains keeps the default address.
  if (!token_host_allowed(client.settings(), located)) return;
  // A located address that differs from the default spares later uploads on this client the
  // lookup.
  client.set_upload_url(std::move(located));
}

std::string multipart_block(std::size_t index, std::string_view block) {
  std::string body;
  // Room for the text around the block, 180 bytes with a one-digit index, so the appends need no
  // regrowth.
  body.reserve(block.size() + 256);
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"part-{}.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      kBoundary, index);
  body.append(block);
  // The CRLF before the closing delimiter belongs to the delimiter, so it does not add to the
  // block's bytes.
  body += fmt::format("\r\n--{}--\r\n", kBoundary);
  return body;
}

std::expected<void, StoreError> send_block(const BaiduClient& client, const std::string& upload_address,
                                            const std::string& remote_path, const std::string& uploadid,
                                            std::size_t index, std::string_view block, const std::stop_token& stop) {
  const std::string address = fmt::format(
      "{}?method=upload&access_token={}&type=tmpfile&path={}&uploadid={}&partseq={}&content_type=5", upload_address,
      baidu_query_encode(client.access_token()), baidu_query_encode(remote_path), baidu_query_encode(uploadid), index);
  auto exchange = send_with_retries(
      client,
      [&] {
        http::Request r = client.request("POST", address, stop);
        r.timeout = client.settings().block_timeout;
        r.headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary));
        // Copies the block each time the lambda runs, so the viewed data must stay alive until the
        // last try.
        r.body = multipart_block(index, block);
        return r;
      },
      stop);
  if (!exchange) return std::unexpected(prefixed(fmt::format("上传分片 {} 失败: ", index), std::move(exchange.error())));
  if (!exchange->ok()) {
    return std::unexpected(StoreError{status_kind(exchange->status), fmt::format("上传分片 {} 失败 (HTTP {})", index,
                                                                                 http::status_text(exchange->status))});
  }
  auto reply = read_json_value(exchange->body);
  if (!reply) return std::unexpected(fmt::format("上传分片 {} 响应无效", index));
  if (reply->is_object()) {
    const auto code = reply->find("error_code");
    if (code != reply->end() && code->is_number_integer()) {
      const bool fits = !code->is_number_unsigned() ||
                        code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
      const std::int64_t value = fits ? code->get<std::int64_t>() : 0;
      if (value != 0) return std::unexpected(fmt::format("上传分片 {} 失败（PCS 状态码 {}）", index, value));
    }
    // HTTP success is not enough: the block counts as stored only with a non-empty md5 text in the
    // reply.
    const auto md5 = reply->find("md5");
    if (md5 != reply->end() && md5->is_string() && !md5->get_ref<const std::string&>().empty()) return {};
  }
  return std::unexpected(fmt::format("上传分片 {} 未返回确认标识", index));
}

}  // namespace

bool is_bare_host(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  // Splits off a port of one to five digits: "h:443" passes, "h:" and "h:123456" fail. A bracketed
  // address skips this and is refused below, since '[' is not an allowed character.
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos && host.front() != '[') {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, StoreError> upload(const BaiduClient& client, std::string_view rel_path, std::string data,
                                       const std::stop_token& stop) {
  auto path = checked_relative(rel_path);
  if (!path) return std::unexpected(path.error());
  const std::string remote_path = baidu_app_path(*path);
  const std::string parent = baidu_parent_dir(*path);
  if (parent != "/") {
    if (auto made = ensure_app_dir(client, parent, stop); !made) return made;
  }

  // Rounds up: one full block gives 1, one byte more gives 2, and an empty file gives 0, so its
  // block_list is [] and no block is sent.
  const std::size_t n = (data.size() + kBlockSize - 1) / kBlockSize;
  std::vector<std::string> digests;
  digests.reserve(n);
  // substr cuts the last block at the end of the data; the send loop below slices the same way, so
  // digests and blocks match.
  for (std::size_t i = 0; i < n; ++i) digests.push_back(md5_hex(std::string_view(data).substr(i * kBlockSize, kBlockSize)));
  // Joined by hand, which gives valid JSON because hexadecimal digits need no escaping.
  std::string block_list = "[";
  for (std::size_t i = 0; i < n; ++i) block_list += fmt::format("{}\"{}\"", i == 0 ? "" : ",", digests[i]);
  block_list += "]";
  const std::string size = std::to_string(data.size());

  if (client.upload_url() == client.default_upload_url()) locate_upload_host(client, stop);
  // Copied so that all blocks of this file go to one address.
  const std::string upload_address = client.upload_url();

  const std::string precreate_address = form_post_url(client, "precreate");
  const url::QueryPairs precreate_form = {{"path", remote_path}, {"size", size},         {"isdir", "0"},
                                          {"autoinit", "1"},     {"rtype", "3"},         {"block_list", block_list}};
  auto pre = send_with_retries(client, [&] { return form_request(client, precreate_address, precreate_form, stop); },
                               stop);
  if (!pre) return std::unexpected(prefixed("预创建失败: ", std::move(pre.error())));
  if (!pre->ok()) {
    return std::unexpected(
        StoreError{status_kind(pre->status), fmt::format("预创建失败 (HTTP {})", http::status_text(pre->status))});
  }
  auto precreate = read_precreate_response(pre->body);
  if (!precreate) return std::unexpected("解析预创建响应失败: " + precreate.error());
  if (auto message = baidu_errno_message(precreate->errno_value))
    return std::unexpected(StoreError{baidu_errno_kind(precreate->errno_value), "预创建失败: " + *message});
  // Ends in success without sending a block or a create request. The id remembered for this path
  // is dropped, as it may belong to the former content.
  if (precreate->return_type == 2) {
    client.forget_file_id(remote_path);
    return {};
  }
  // A missing uploadid becomes empty text here and is later left out of the create form.
  const std::string uploadid = precreate->uploadid.value_or("");
  std::vector<std::uint64_t> indexes;
  // With n = 3 and a reply naming [0,2], blocks 0 and 2 are sent. Another return_type, including
  // the 0 of an absent key, sends all blocks.
  if (precreate->return_type == 1) {
    indexes = parts_to_upload(precreate->block_list, n);
  } else {
    for (std::uint64_t i = 0; i < n; ++i) indexes.push_back(i);
  }
  // Blocks go one after another, and a failure returns before create is reached.
  for (const std::uint64_t i : indexes) {
    const std::string_view block = std::string_view(data).substr(i * kBlockSize, kBlockSize);
    if (auto sent = send_block(client, upload_address, remote_path, uploadid, i, block, stop); !sent) return sent;
  }

  const std::string create_address = form_post_url(client, "create");
  // Carries the same size and block_list texts as precreate, so both requests describe one set of
  // blocks.
  url::QueryPairs create_form = {{"path", remote_path}, {"size", size}, {"isdir", "0"}, {"block_list", block_list}};
  if (!uploadid.empty()) create_form.emplace_back("uploadid", uploadid);
  create_form.emplace_back("rtype", "3");
  auto made = send_with_retries(client, [&] { return form_request(client, create_address, create_form, stop); }, stop);
  if (!made) return std::unexpected(prefixed("创建文件失败: ", std::move(made.error())));
  if (!made->ok()) {
    return std::unexpected(
        StoreError{status_kind(made->status), fmt::format("创建文件失败 (HTTP {})", http::status_text(made->status))});
  }
  auto created = read_create_response(made->body);
  if (!created) return std::unexpected("创建文件失败: 解析响应失败: " + created.error());
  if (auto message = baidu_errno_message(created->errno_value))
    return std::unexpected(StoreError{baidu_errno_kind(created->errno_value), "创建文件失败: " + *message});
  // Dropped before the new id is looked at, so a reply without a positive fs_id leaves no old id
  // behind.
  client.forget_file_id(remote_path);
  if (created->fs_id && *created->fs_id > 0) {
    client.set_file_id(remote_path, *created->fs_id, static_cast<std::int64_t>(data.size()));
  }
  return {};
}

}  // namespace quillora::sync::baidu
