#include "python/quoted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "util/utf8.hpp"

namespace velk::python {
namespace {

// Characters that extend the one before them without being a nonspacing or enclosing mark
// (the Other_Grapheme_Extend property); every Mn and Me character extends as well.
constexpr std::array<std::pair<char32_t, char32_t>, 24> kOtherGraphemeExtend = {{
    {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},
    {0x0BBE, 0x0BBE},   {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},
    {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},
    {0x1B35, 0x1B35},   {0x200C, 0x200C},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},
    {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
    {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
}};

bool other_grapheme_extend(char32_t cp) {
  // This block is tested as a whole before the table. The table is then scanned linearly through
  // its 24 ranges.
  if (cp >= 0xE0020 && cp <= 0xE007F) return true;
  return std::any_of(kOtherGraphemeExtend.begin(), kOtherGraphemeExtend.end(),
                     [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

// Whether a character outside ASCII is written as an escape, by its general category.
class Categories {
 public:
  // Importing unicodedata and looking up `category` happen once per Categories object. quoted_text
  // builds one only when a character beyond ASCII appears, so pure ASCII text makes no lookup at
  // all.
  Categories() {
    PyRef module = PyRef::steal_or_raise(PyImport_ImportModule("unicodedata"));
    category_ = PyRef::steal_or_raise(PyObject_GetAttrString(module.get(), "category"));
  }

  bool escaped(char32_t cp) const {
    if (other_grapheme_extend(cp)) return true;
    PyRef ch = PyRef::steal_or_raise(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    PyRef category = PyRef::steal_or_raise(PyObject_CallOneArg(category_.get(), ch.get()));
    const char* text = PyUnicode_AsUTF8(category.get());
    if (text == nullptr) raise_pending();
    static constexpr std::string_view kEscaped[] = {"Cc", "Cf", "Cs", "Co", "Cn",
                                                    "Zl", "Zp", "Zs", "Mn", "Me"};
    return std::find(std::begin(kEscaped), std::end(kEscaped), std::string_view(text)) !=
           std::end(kEscaped);
  }

 private:
  PyRef category_;
};

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  // Two extra bytes cover the quotes. Escapes grow the string past this size as needed.
  out.reserve(text.size() + 2);
  out += '"';
  std::optional<Categories> categories;  // looked up only for text beyond ASCII
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = util::decode_utf8(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    bool escape = false;
    if (cp < 0x80) {
      escape = cp < 0x20 || cp == 0x7F;
    } else {
      if (!categories) categories.emplace();
      escape = categories->escaped(cp);
    }
    if (escape) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      util::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace velk::python
