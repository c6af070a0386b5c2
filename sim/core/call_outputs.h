// The outputs of a call that its caller acts on, as the call record keeps them: values, printed as
// the words "name=value" that the q35 machine's call log writes after "->" (testbed/q35/smm/CallLog.h),
// so that the two logs compare output by output. Never a pointer: those differ between machines.
// A service reads them once per call, so they are kept as values and made words only when a view
// (the story, the JSON, the differential) asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Protocols.h"
#include "format/text.h"

namespace sim {

struct CallOutput {
  using Form = format::OutputForm;  // the words both call logs write (format/text.h)
  const char *name = "";            // a literal: lives as long as the program
  uint64_t value = 0;
  Form form = Form::Hex;
  uint8_t digits = 1;
  std::string text () const;
  bool operator== (const CallOutput &) const = default;
};

static_assert (std::is_trivially_copyable_v<CallOutput>);

// A record's outputs: a few inline (most services hand back one to three), the rest beside them
// (a far call's registers). words () prints them once and keeps the words with the record.
class CallOutputs {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;
  using value_type = std::string;

  CallOutputs () = default;
  explicit CallOutputs (const CallOutput &one) { push_back (one); }
  CallOutputs (const CallOutputs &other);
  CallOutputs (CallOutputs &&other) noexcept { take (other); }
  CallOutputs &operator= (const CallOutputs &other);
  CallOutputs &operator= (CallOutputs &&other) noexcept
  {
    if (this != &other) {
      take (other);
    }
    return *this;
  }
  ~CallOutputs () = default;
  CallOutputs (std::initializer_list<CallOutput> outputs)
  {
    for (const CallOutput &o : outputs) {
      push_back (o);
    }
  }
  [[gnu::always_inline]] void push_back (const CallOutput &output)
  {
    if (size_ < kInline) {
      std::memcpy (inline_ + size_ * sizeof (CallOutput), &output, sizeof output);
    } else {
      more_.push_back (output);
    }
    size_++;
    if (words_) {
      words_.reset ();
    }
  }
  size_t size () const { return size_; }
  bool empty () const { return size_ == 0; }
  const CallOutput &at (size_t i) const { return i < kInline ? inlineOutputs ()[i] : more_[i - kInline]; }

  const std::vector<std::string> &words () const;
  operator const std::vector<std::string> & () const { return words (); }
  const_iterator begin () const { return words ().begin (); }
  const_iterator end () const { return words ().end (); }
  bool operator== (const std::vector<std::string> &other) const { return words () == other; }
  bool operator== (const CallOutputs &other) const;

 private:
  static constexpr size_t kInline = 3;
  const CallOutput *inlineOutputs () const { return reinterpret_cast<const CallOutput *> (inline_); }
  // Only what is used: the log moves every record it keeps twice on the way out.
  void take (CallOutputs &other)
  {
    size_ = other.size_;
    std::memcpy (inline_, other.inline_, (size_ < kInline ? size_ : kInline) * sizeof (CallOutput));
    if (!more_.empty () || !other.more_.empty ()) {
      more_ = std::move (other.more_);
      other.more_.clear ();
    }
    if (words_ || other.words_) {
      words_ = std::move (other.words_);
    }
    other.size_ = 0;
  }
  // The first three, as bytes: a record made for every call leaves them unwritten until used.
  alignas (CallOutput) unsigned char inline_[kInline * sizeof (CallOutput)];
  std::vector<CallOutput> more_;
  uint32_t size_ = 0;
  mutable std::unique_ptr<std::vector<std::string>> words_;  // a pointer: records move as the log drops its oldest
};

// "size=0xe6", "value=0x000000c1"
inline CallOutput
outputValue (const char *name, uint64_t value, int digits = 1)
{
  return { name, value, CallOutput::Form::Hex, (uint8_t)digits };
}
CallOutput outputDigest (const char *name, const void *data, size_t size);  // "data=fnv1a:0a809b49"
CallOutput outputBoolean (const char *name, bool value);                    // "InSmram=TRUE"
// A real-mode call's registers after it: "AX=0000" ... "GS=0000", "CF=0" (SS:SP, CS and the other
// flags are the thunk's own).
CallOutputs registerOutputs (const EFI_IA32_REGISTER_SET &regs);
// A variable read: the size it needs when the buffer was too small; after a read, the size, the data
// and the attributes when asked for. Nothing after another failure.
CallOutputs variableOutputs (EFI_STATUS status, const UINT32 *attributes, const UINTN *size, const void *data);

}  // namespace sim
