// Whether the share target is there and how it is registered: the program
// in the resource folder, the registration file beside the share inbox,
// and (for a file that says "registered") the program's own check, bounded
// by a time-out. Never fails: every fault folds into one of the states.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::wechat {

inline constexpr std::string_view kShareTargetProgram = "share-target/QuilloraShareTarget";
inline constexpr std::uintmax_t kMaxRegistrationBytes = 16'384;
inline constexpr std::chrono::seconds kRegistrationCheckLimit{10};

inline constexpr std::string_view kStatusUnavailable = "此安装包尚未包含系统分享接收器，可以选择 ZIP 导入。";
inline constexpr std::string_view kStatusRegistered = "Windows 系统分享入口已注册。";
inline constexpr std::string_view kStatusSendToOnly =
    "文件右键 → 发送到 → 保存到 Quillora 已可用。系统分享菜单尚未启用，需要可信的平台签名。";
inline constexpr std::string_view kStatusNotRegistered =
    "分享接收器已包含，但尚未注册。请使用安装包安装；也可以选择 ZIP 导入。";

struct ShareTargetStatus {
  std::string state;
  std::string message;
};
OrderedJson status_json(const ShareTargetStatus& status);

ShareTargetStatus share_target_status(const std::filesystem::path& resource_dir,
                                      const std::filesystem::path& registration_file,
                                      std::chrono::milliseconds check_limit = kRegistrationCheckLimit);

// Runs the installed share target with --register (at most the check's
// time-out); false when it is not installed or did not succeed.
bool register_installed_share_target(const std::filesystem::path& resource_dir,
                                     std::chrono::milliseconds limit = kRegistrationCheckLimit);

}  // namespace quillora::wechat
