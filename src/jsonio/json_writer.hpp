#pragma once

// The compact JSON writer: no whitespace outside strings, members in the order the caller
// writes them, minimal string escapes, integers as plain decimal digits, floating-point
// numbers as their shortest round-trip text, null for a number that is not finite.
// Writing has no failure: ill-formed UTF-8 in a text is written as U+FFFD
// (JsonWriter.StringsAreEscapedMinimally).

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::jsonio {

// Appends `text` as a JSON string literal (with its quotation marks). Escapes: \" \\ \b
// \t \n \f \r, every other code point below U+0020 as \u00xx (lower-case hex); the
// solidus, U+007F and all other characters are written as their UTF-8 bytes. Each
// ill-formed UTF-8 sequence becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Decimal digits, a minus sign first when negative.
void append_json_u64(std::string& out, std::uint64_t value);
void append_json_i64(std::string& out, std::int64_t value);

// The shortest decimal text that reads back as the same 32-bit value, computed on the
// float itself (0.7f is written 0.7, not 0.699999988079071:
// JsonWriter.Float32UsesTheShortestTextOfTheFloatItself). Plain notation with
// at least one fraction digit for exponents up to 13 digits before the point and 5 zeros after it
// (1.0, 0.001, 12345.5), otherwise scientific without "+" (1e-45, 3.4028235e38). Not finite: null.
void append_json_f32(std::string& out, float value);

// As append_json_f32 for a 64-bit value; plain notation up to 16 digits before the point.
void append_json_f64(std::string& out, double value);

// Writes one JSON text into a caller-owned string, placing commas and colons itself.
// The caller writes members in declaration order and balances begin/end; the writer does
// not check the structure. *out must outlive the writer. Not copyable; one thread at a time.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(&out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  std::string& out() noexcept { return *out_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // A member name inside an object; the value follows with the next call.
  void key(std::string_view name);

  void string(std::string_view text) {
    separate();
    append_json_string(*out_, text);
  }
  void u64(std::uint64_t v) {
    separate();
    append_json_u64(*out_, v);
  }
  void i64(std::int64_t v) {
    separate();
    append_json_i64(*out_, v);
  }
  void f32(float v) {
    separate();
    append_json_f32(*out_, v);
  }
  void f64(double v) {
    separate();
    append_json_f64(*out_, v);
  }
  void boolean(bool v) {
    separate();
    out_->append(v ? "true" : "false");
  }
  void null() {
    separate();
    out_->append("null");
  }
  // A value that is already compact JSON text, written as it is.
  void raw(std::string_view json) {
    separate();
    out_->append(json);
  }

 private:
  void separate() {
    if (!first_ && !after_key_) out_->push_back(',');
    first_ = false;
    after_key_ = false;
  }
  void open(char c) {
    separate();
    out_->push_back(c);
    first_ = true;
  }
  void close(char c) {
    out_->push_back(c);
    first_ = false;
    after_key_ = false;
  }

  std::string* out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace velk::jsonio
