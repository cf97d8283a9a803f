/*
 * Finds a repeated member name by streaming the text through event callbacks, since a finished
 * document has already merged the repeats. A stack holds the open objects and arrays with their
 * paths, and is_record is asked once for each object as it opens. The first repeat in a record
 * stops the parse.
 */
#include "sync/engine/record_keys.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace quillora::sync::engine {

namespace {

class RepeatFinder {
 public:
  using Json = nlohmann::json;
  explicit RepeatFinder(const std::function<bool(const JsonPath&)>& is_record) : is_record_(is_record) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    Frame& top = stack_.back();
    // Names are collected for records alone; other objects may repeat theirs. Returning false
    // makes the parser stop.
    if (top.record && !top.names.insert(name).second) {
      found_ = name;
      return false;
    }
    top.pending = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const std::optional<std::string>& found() const { return found_; }

 private:
  struct Frame {
    bool object;
    bool record;
    JsonPath path;
    std::string pending;
    std::unordered_set<std::string> names;
  };

  JsonPath child_path() const {
    if (stack_.empty()) return {};
    JsonPath path = stack_.back().path;
    // In {"deleted":[{}]} the outer object has the empty path, the array "deleted", and the inner
    // object "deleted", "#". Array elements share one path whatever their index.
    path.push_back(stack_.back().object ? stack_.back().pending : "#");
    return path;
  }
  bool value() { return true; }
  bool open(bool object) {
    JsonPath path = child_path();
    const bool record = object && is_record_(path);
    stack_.push_back({object, record, std::move(path), {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Refers to the caller's function, so the finder must not outlive it.
  const std::function<bool(const JsonPath&)>& is_record_;
  std::vector<Frame> stack_;
  std::optional<std::string> found_;
};

}  // namespace

std::optional<std::string> repeated_record_member(std::string_view text,
                                                  const std::function<bool(const JsonPath&)>& is_record) {
  RepeatFinder finder(is_record);
  // The last argument turns off the check for text after the JSON value.
  nlohmann::json::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json, false);
  return finder.found();
}

}  // namespace quillora::sync::engine
