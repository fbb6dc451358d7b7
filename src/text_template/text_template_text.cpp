// The text helpers of the template renderer: case, white space, replacement, HTML escaping
// and percent-encoding, over UTF-8 text.

#include "text_template/text_template_render_internal.hpp"

namespace velk::text_template::detail::render {

// Code point boundaries of UTF-8 text: offsets[i] is where character i starts; the last entry
// is the text's size.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  for (std::size_t p = 0; p < s.size();) {
    offsets.push_back(p);
    util::decode_utf8(s, p);
  }
  offsets.push_back(s.size());
  return offsets;
}

namespace {

// Upper-case forms that are longer than the letter (the sharp s and the Latin ligatures).
std::string_view special_upper(char32_t cp) {
  switch (cp) {
    case 0x00DF:
      return "SS";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    default:
      return {};
  }
}

}  // namespace

std::string upper_text(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    unsigned char lead = static_cast<unsigned char>(s[p]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'a' && lead <= 'z' ? lead - 32 : lead);
      ++p;
      continue;
    }
    char32_t cp = util::decode_utf8(s, p);
    if (auto special = special_upper(cp); !special.empty()) {
      out += special;
      continue;
    }
    if (utf8) cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    util::append_utf8(out, cp);
  }
  return out;
}

std::string lower_text(std::string_view s) {
  return util::to_lower_full(s);
}

// Percent-encoding of UTF-8 bytes; letters, digits and _.-~ are kept, and "/" unless for a
// query string, where a space becomes "+".
void append_url_quoted(std::string& out, std::string_view s, bool for_query) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || (c == '/' && !for_query)) {
      out += ch;
    } else if (c == ' ' && for_query) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Text with characters from `chars` (or white space when absent) removed at the chosen ends.
std::string strip_chars(std::string_view s, const std::optional<std::string>& chars, bool start,
                        bool end) {
  std::vector<char32_t> set;
  if (chars) {
    for (std::size_t p = 0; p < chars->size();) set.push_back(util::decode_utf8(*chars, p));
  }
  auto strip = [&](char32_t cp) {
    return chars ? std::find(set.begin(), set.end(), cp) != set.end() : is_python_space(cp);
  };
  auto offsets = char_offsets(s);
  std::size_t first = 0, last = offsets.size() - 1;
  auto cp_at = [&](std::size_t i) {
    std::size_t p = offsets[i];
    return util::decode_utf8(s, p);
  };
  if (start) {
    while (first < last && strip(cp_at(first))) ++first;
  }
  if (end) {
    while (last > first && strip(cp_at(last - 1))) --last;
  }
  return std::string(s.substr(offsets[first], offsets[last] - offsets[first]));
}

// Text.replace(old, new, count): an empty `old` inserts `new` around every character.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to,
                         std::int64_t count) {
  std::string out;
  std::int64_t done = 0;
  auto more = [&] { return count < 0 || done < count; };
  if (from.empty()) {
    auto offsets = char_offsets(s);
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      if (more()) {
        out += to;
        ++done;
      }
      out += s.substr(offsets[i], offsets[i + 1] - offsets[i]);
    }
    if (more()) out += to;
    return out;
  }
  std::size_t pos = 0;
  while (more()) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out += s.substr(pos, hit - pos);
    out += to;
    pos = hit + from.size();
    ++done;
  }
  out += s.substr(pos);
  return out;
}

std::string capitalize_text(std::string_view s) {
  if (s.empty()) return {};
  std::size_t p = 0;
  util::decode_utf8(s, p);
  return upper_text(s.substr(0, p)) + lower_text(s.substr(p));
}

// Words begin after runs of "-", white space and opening brackets.
std::string title_text(std::string_view s) {
  std::string out;
  bool at_word_start = true;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t start = p;
    char32_t cp = util::decode_utf8(s, p);
    std::string_view ch = s.substr(start, p - start);
    bool separator =
        cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || is_python_space(cp);
    if (separator) {
      out += ch;
      at_word_start = true;
    } else if (at_word_start) {
      out += upper_text(ch);
      at_word_start = false;
    } else {
      out += lower_text(ch);
    }
  }
  return out;
}

}  // namespace velk::text_template::detail::render
