#include "cloud_office/onenote_html.h"

#include <gumbo.h>

#include <memory>

namespace quillora::cloud_office::onenote_html {
namespace {

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// The source slice [from, to) of the page, when the offsets lie inside it.
bool slice(std::string_view html, std::size_t from, std::size_t to, std::string& out) {
  if (from >= to || to > html.size()) return false;
  out.assign(html.substr(from, to - from));
  return true;
}

}  // namespace

PageElements locate_page_elements(std::string_view html) {
  PageElements found;
  // Parse errors are not recorded: each one copies the stack of open
  // elements, which makes thousands of unclosed elements quadratic.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, OutputDeleter> output(gumbo_parse_with_options(&options, html.data(), html.size()));
  if (!output) return found;
  // Depth-first in document order, with an explicit stack: pages may nest
  // thousands of unclosed elements.
  std::vector<const GumboNode*> stack{output->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = node->v.element;
    // Elements the parser made up have no source text.
    if (el.original_tag.length > 0 && el.original_tag.data >= html.data() &&
        el.original_tag.data + el.original_tag.length <= html.data() + html.size()) {
      const std::size_t start = static_cast<std::size_t>(el.original_tag.data - html.data());
      std::string text;
      if (el.tag == GUMBO_TAG_IMG) {
        if (slice(html, start, start + el.original_tag.length, text)) found.images.push_back(std::move(text));
      } else if (el.tag == GUMBO_TAG_TITLE && found.title.empty() && el.original_end_tag.length > 0 &&
                 el.original_end_tag.data >= html.data()) {
        const std::size_t end_start = static_cast<std::size_t>(el.original_end_tag.data - html.data());
        const std::size_t inner_start = start + el.original_tag.length;
        if (slice(html, start, end_start + el.original_end_tag.length, found.title) && end_start > inner_start)
          found.title_inner.assign(html.substr(inner_start, end_start - inner_start));
      } else if (el.tag == GUMBO_TAG_OBJECT && el.original_end_tag.length > 0 &&
                 el.original_end_tag.data >= html.data()) {
        const std::size_t end_start = static_cast<std::size_t>(el.original_end_tag.data - html.data());
        if (slice(html, start, end_start + el.original_end_tag.length, text)) found.objects.push_back(std::move(text));
      }
    }
    for (unsigned i = el.children.length; i-- > 0;)
      stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  return found;
}

}  // namespace quillora::cloud_office::onenote_html
