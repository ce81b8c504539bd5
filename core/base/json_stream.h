// A JSON document read as it arrives, in pieces of any size: a child's
// output read from its pipe, a file read a block at a time. The reader tells
// a handler what it meets (containers opening and closing, member names,
// scalar values), so a caller keeps only what it wants of a document of any
// length: the first entries of a listing, one member at a time of a file.
//
// Safety contract: time linear in the bytes fed; memory bounded by the
// nesting (at most `depth_limit` arrays and objects open at once, past
// which the text counts as not JSON, kJsonDepthLimit unless told) and by
// `text_limit` for one string or number, never by the document's length.
// The grammar is that of nlohmann-json's parser, which the rest of the
// server reads documents with: strict UTF-8 inside strings, escapes with
// surrogate pairs, no NaN or Infinity, a number out of a double's range
// refused; and, as ParseJsonDocument, a leading byte order mark counts as
// not JSON. Never throws.
#ifndef QUILLON_CORE_BASE_JSON_STREAM_H_
#define QUILLON_CORE_BASE_JSON_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_document.h"

namespace quillon {

// What the reader meets, in document order. Each answers false to stop the
// reading: the document then counts as not read (Feed and Finish false).
class JsonStreamHandler {
 public:
  virtual ~JsonStreamHandler() = default;
  virtual bool Open(bool array) = 0;
  virtual bool Close() = 0;
  // A member name. `cut`: it was longer than the text limit, and `name`
  // holds only its start.
  virtual bool Key(std::string&& name, bool cut) = 0;
  // A string, number, true, false or null; `cut` as for Key (a string only:
  // a number past the limit is refused).
  virtual bool Scalar(JsonValue&& value, bool cut) = 0;
};

class JsonStreamReader {
 public:
  explicit JsonStreamReader(JsonStreamHandler* handler, size_t depth_limit = kJsonDepthLimit,
                            size_t text_limit = size_t{4} << 20);
  // The next piece of the text. False once the text is known not to be one
  // JSON document (or the handler stopped); later calls do nothing.
  bool Feed(std::string_view piece);
  // The end of the text: true when it held exactly one JSON document, with
  // only white space around it.
  bool Finish();
  bool failed() const { return state_ == State::kFailed; }
  // From here on a lone "\udc80".."\udcff" escape stands for the byte
  // 0x80..0xFF, as Python's surrogateescape keeps a file name that is not
  // UTF-8 in text: such a name reads back as the bytes it was. Any other
  // lone surrogate is still refused.
  void KeepEscapedBytes() { escaped_bytes_ = true; }
  // How many arrays and objects are open now.
  size_t depth() const { return stack_.size(); }

 private:
  enum class State : uint8_t {
    kStart,        // before anything but white space (a BOM is refused)
    kValue,        // a value must come
    kArrayFirst,   // after "[": a value or "]"
    kObjectFirst,  // after "{": a name or "}"
    kName,         // after "," in an object: a name
    kColon,        // after a name
    kAfterValue,   // "," or the container's end
    kDone,         // after the document: only white space
    kString,       // inside a string (value or name)
    kNumber,       // inside a number
    kLiteral,      // inside true, false or null
    kFailed,
  };
  bool Fail();
  bool StartValue(char c);
  bool EndValue();
  bool EndString();
  bool EndNumber();
  bool StringByte(unsigned char c);
  void AppendCodePoint(uint32_t cp);
  void AppendText(std::string_view bytes);

  JsonStreamHandler* handler_;
  size_t depth_limit_;
  size_t text_limit_;
  State state_ = State::kStart;
  std::vector<bool> stack_;  // true: an array
  // The string or number being read.
  std::string text_;
  bool text_cut_ = false;
  bool string_is_name_ = false;
  // Inside a string: 0 plain, 1 after "\", 2..5 reading \u hex digits.
  int escape_ = 0;
  uint32_t hex_ = 0;
  uint32_t high_surrogate_ = 0;  // a \uD800-\uDBFF waiting for its pair
  bool want_low_ = false;        // the next thing must be "\u" of a low surrogate
  bool escaped_bytes_ = false;   // KeepEscapedBytes()
  // UTF-8 inside a string: continuation bytes still due, and the range
  // the next one must lie in.
  int utf8_left_ = 0;
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
  // The literal being matched and how far.
  const char* literal_ = nullptr;
  size_t literal_pos_ = 0;
};

// What a built value weighs: the bytes of its strings and member names, and
// kJsonValueWeight for each value (about what one takes in memory here and
// once more as a Python object), so a value of many small parts weighs what
// it costs.
inline constexpr size_t kJsonValueWeight = 32;

// Builds one value from a reader's events (a handler forwards those of the
// value it wants), up to `weight_limit`: past it the value is dropped and
// over() says so; later events only keep the nesting count.
class JsonValueBuilder {
 public:
  explicit JsonValueBuilder(size_t weight_limit) : limit_(weight_limit) {}
  void Open(bool array);
  void Close();
  void Key(std::string&& name, bool cut);
  void Scalar(JsonValue&& value, bool cut);
  // The value has been read to its end (over() or not).
  bool complete() const { return started_ && depth_ == 0; }
  bool over() const { return over_; }
  size_t weight() const { return weight_; }
  JsonValue& value() { return root_; }

 private:
  void Place(JsonValue&& value, bool container);
  bool Charge(size_t bytes);
  void Drop();

  size_t limit_;
  size_t weight_ = 0;
  size_t depth_ = 0;
  bool started_ = false;
  bool over_ = false;
  JsonValue root_;
  std::vector<JsonValue*> open_;
  std::string key_;
};

// Cuts a byte stream into pieces that end between UTF-8 sequences: the
// bytes of a sequence the piece ends inside wait for the next piece, so a
// decoder that sees one piece at a time reads the stream as it would read it
// whole.
class Utf8Pieces {
 public:
  // The part of `held + piece` that ends at a sequence boundary, into *out
  // (replaced); the rest is held.
  void Take(std::string_view piece, std::string* out);
  // What is still held (the stream ended inside a sequence), into *out.
  void Finish(std::string* out);

 private:
  std::string held_;
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_JSON_STREAM_H_
