#pragma once
// The exchange program word format: the one description of every word layout, mask, field and cycle
// cost. The topology's rows, row timing, patching, the encoder and the decoder all build and read
// words through these functions, so that a layout is written down exactly once.
//
// Bit 0 is the least significant bit. The cycles of a word are the cycles it occupies: the next word
// starts that many cycles later. Builders take their fields already in range (callers check the
// ranges and report their own errors); they only place the fields.

#include <cstdint>
#include <optional>

namespace kelvo_exchange::encoding {

// ---------------------------------------------------------------------------------------------------
// Sync, Delay, return

inline constexpr std::uint32_t kSyncBase = 0x41800000;
inline constexpr std::uint32_t kSyncMask = 0xFFFFFF00;
inline constexpr std::uint32_t kSyncValueMask = 0xFF;  // 8-bit value
inline constexpr std::uint32_t kRowSyncWord = 0x41800003;  // Sync 3: the first word of every row
inline constexpr std::uint32_t kReturnWord = 0x43A00000;   // ends every row and every tile program

inline constexpr std::uint32_t kDelayBase = 0x40A00000;
inline constexpr std::uint32_t kDelayMask = 0xFFF80000;
inline constexpr std::uint32_t kDelayCountMask = 0x7FFFF;  // cycles − 1
inline constexpr std::uint32_t kMaxDelayCycles = 524288;   // longest single Delay word

constexpr std::uint32_t sync_word(std::uint8_t value) { return kSyncBase | value; }
constexpr bool is_sync(std::uint32_t w) { return (w & kSyncMask) == kSyncBase; }
constexpr std::uint8_t sync_value(std::uint32_t w) { return static_cast<std::uint8_t>(w & kSyncValueMask); }

constexpr bool is_return(std::uint32_t w) { return w == kReturnWord; }

// A Delay of `cycles` cycles, 1..=kMaxDelayCycles.
constexpr std::uint32_t delay_word(std::uint32_t cycles) { return kDelayBase | ((cycles - 1) & kDelayCountMask); }
constexpr bool is_delay(std::uint32_t w) { return (w & kDelayMask) == kDelayBase; }
constexpr std::uint32_t delay_cycles(std::uint32_t w) { return (w & kDelayCountMask) + 1; }

// ---------------------------------------------------------------------------------------------------
// Incoming controls. A Pic or Xpic control word lasts (cycle field + 1) cycles and takes effect when it
// ends.

inline constexpr std::uint32_t kControlClassMask = 0xFC000000;

inline constexpr std::uint32_t kPicControlBase = 0x60000000;
inline constexpr std::uint32_t kPicCycleShift = 19;
inline constexpr std::uint32_t kPicCycleMask = 0x7F;       // 7-bit cycle field
inline constexpr std::uint32_t kMaxPicCycles = 128;        // longest Pic control
inline constexpr std::uint32_t kPicValueMask = 0x7FFFF;    // 19-bit value
inline constexpr std::uint32_t kPicFormatBit = 1u << 18;   // set: paired format marker; clear: pointer
inline constexpr std::uint32_t kPicPointerMask = 0x3FFFF;  // pointer (byte address ÷ 4) or format value
inline constexpr std::uint32_t kPicKeepMask = 0x6007FFFF;  // a Pic control without its cycle field

inline constexpr std::uint32_t kXpicControlBase = 0x64000000;
inline constexpr std::uint32_t kXpicCycleShift = 14;
inline constexpr std::uint32_t kXpicCycleMask = 0xFFF;     // 12-bit cycle field
inline constexpr std::uint32_t kMaxXpicCycles = 4096;      // longest Xpic control
inline constexpr std::uint32_t kXpicValueMask = 0x3FFF;    // 14-bit value
inline constexpr std::uint32_t kXpicPairedBit = 1u << 13;  // set: a paired receive
inline constexpr std::uint32_t kXpicTileMask = 0x1FFF;     // physical id of the sending tile
inline constexpr std::uint32_t kXpicTeardownValue = 0x640;  // the 13-bit value of a receive teardown
inline constexpr std::uint32_t kXpicKeepMask = 0x64003FFF;  // an Xpic control without its cycle field

// Paired format marker values carried by a Pic control with kPicFormatBit set.
inline constexpr std::uint32_t kPairedFormatEnd = 0;  // 1 or 2 (a direction) opens the format

constexpr bool is_pic_control(std::uint32_t w) { return (w & kControlClassMask) == kPicControlBase; }
constexpr bool is_xpic_control(std::uint32_t w) { return (w & kControlClassMask) == kXpicControlBase; }
constexpr bool is_incoming_control(std::uint32_t w) { return is_pic_control(w) || is_xpic_control(w); }

constexpr std::uint32_t pic_control(std::uint32_t cycle_field, std::uint32_t value) {
  return kPicControlBase | ((cycle_field & kPicCycleMask) << kPicCycleShift) | (value & kPicValueMask);
}
constexpr std::uint32_t pic_cycle_field(std::uint32_t w) { return (w >> kPicCycleShift) & kPicCycleMask; }
constexpr std::uint32_t pic_value(std::uint32_t w) { return w & kPicValueMask; }
// A Pic control with its cycle field replaced.
constexpr std::uint32_t with_pic_cycle_field(std::uint32_t w, std::uint32_t cycle_field) {
  return (w & kPicKeepMask) | ((cycle_field & kPicCycleMask) << kPicCycleShift);
}

constexpr std::uint32_t xpic_control(std::uint32_t cycle_field, std::uint32_t value) {
  return kXpicControlBase | ((cycle_field & kXpicCycleMask) << kXpicCycleShift) | (value & kXpicValueMask);
}
constexpr std::uint32_t xpic_cycle_field(std::uint32_t w) { return (w >> kXpicCycleShift) & kXpicCycleMask; }
constexpr std::uint32_t xpic_value(std::uint32_t w) { return w & kXpicValueMask; }
// An Xpic control with its cycle field replaced.
constexpr std::uint32_t with_xpic_cycle_field(std::uint32_t w, std::uint32_t cycle_field) {
  return (w & kXpicKeepMask) | ((cycle_field & kXpicCycleMask) << kXpicCycleShift);
}
// An Xpic control with its 13-bit sending tile replaced (the receive source of a point receiver).
constexpr std::uint32_t with_xpic_tile(std::uint32_t w, std::uint32_t physical_tile) {
  return (w & ~kXpicTileMask) | (physical_tile & kXpicTileMask);
}

// Cycles a Pic or Xpic control word occupies (cycle field + 1).
constexpr std::uint32_t pic_control_cycles(std::uint32_t w) { return pic_cycle_field(w) + 1; }
constexpr std::uint32_t xpic_control_cycles(std::uint32_t w) { return xpic_cycle_field(w) + 1; }

// Fields of control values.
constexpr bool pic_value_is_format_marker(std::uint32_t value) { return (value & kPicFormatBit) != 0; }
constexpr std::uint32_t pic_value_pointer(std::uint32_t value) { return value & kPicPointerMask; }
constexpr bool xpic_value_is_paired(std::uint32_t value) { return (value & kXpicPairedBit) != 0; }
constexpr std::uint32_t xpic_value_tile(std::uint32_t value) { return value & kXpicTileMask; }
constexpr bool xpic_value_is_teardown(std::uint32_t value) { return xpic_value_tile(value) == kXpicTeardownValue; }

// A Pic pointer control (bit 18 clear): the pointer field holds an address and is blanked by address
// normalisation.
constexpr bool is_pic_pointer_control(std::uint32_t w) {
  return (w & (kControlClassMask | kPicFormatBit)) == kPicControlBase;
}
// The word with its low 18 bits (a Pic pointer) cleared.
constexpr std::uint32_t clear_pic_pointer(std::uint32_t w) { return w & ~kPicPointerMask; }

// ---------------------------------------------------------------------------------------------------
// Receive event kinds, as carried by a ReceiveEvent. Kinds 0..3 are Xpic controls, 4..6 Pic controls.

enum class ReceiveEventKind : std::uint8_t {
  Source = 0,          // Xpic, bit 13 clear, tile value != 0x640
  Teardown = 1,        // Xpic, bit 13 clear, tile value == 0x640
  PairedSource = 2,    // Xpic, bit 13 set, tile value != 0x640
  PairedTeardown = 3,  // Xpic, bit 13 set, tile value == 0x640
  PairedPointer = 4,   // a pointer inside a paired receive row (never derived from a word alone)
  Pointer = 5,         // Pic, bit 18 clear: value = destination byte address ÷ 4
  PairedFormat = 6,    // Pic, bit 18 set: 1 or 2 open the paired format, 0 closes it
};

constexpr std::uint8_t kind_code(ReceiveEventKind kind) { return static_cast<std::uint8_t>(kind); }
// True for the Xpic kinds (0..3), false for the Pic kinds (4..6).
constexpr bool is_xpic_kind(ReceiveEventKind kind) { return kind_code(kind) < 4; }

// The kind of a control word by the word alone (a pointer is Pointer, never PairedPointer); empty for a
// word that is not a Pic or Xpic control.
constexpr std::optional<ReceiveEventKind> classify_receive_word(std::uint32_t w) {
  if (is_xpic_control(w)) {
    const std::uint32_t value = xpic_value(w);
    const bool paired = xpic_value_is_paired(value);
    const bool teardown = xpic_value_is_teardown(value);
    if (paired) return teardown ? ReceiveEventKind::PairedTeardown : ReceiveEventKind::PairedSource;
    return teardown ? ReceiveEventKind::Teardown : ReceiveEventKind::Source;
  }
  if (is_pic_control(w)) {
    return pic_value_is_format_marker(pic_value(w)) ? ReceiveEventKind::PairedFormat : ReceiveEventKind::Pointer;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Sends. The 3-bit send control: 1 and 2 are the two directions of the fabric, 3 both (multicast),
// 4 + direction a paired send to two receivers, 7 a paired multicast, 0 a receive-only paired send.
// With bit 2 set the operand counts 8-byte units, else 4-byte units.

inline constexpr std::uint32_t kSendControlMask = 0x7;
inline constexpr std::uint32_t kSendControlPairedBit = 0x4;
inline constexpr std::uint32_t kSendControlMulticast = 3;
inline constexpr std::uint32_t kSendControlPairedMulticast = 7;

inline constexpr std::uint32_t kSendCountShift = 21;
inline constexpr std::uint32_t kSendCountMask = 0x3F;      // 6-bit count field (items − 1)
inline constexpr std::uint32_t kMaxSendItems = 64;         // explicit, Pic and paired sends
inline constexpr std::uint32_t kMaxOffsetSendItems = 4096;  // offset sends
inline constexpr std::uint32_t kSendOperandShift = 3;
inline constexpr std::uint32_t kSendOperandMask = 0x3FFFF;  // 18-bit source operand
inline constexpr std::uint32_t kMaxSendOperand = 0x3FFFF;
// A send word without its count field (keeps class bits, operand and control of an explicit send).
inline constexpr std::uint32_t kSendKeepWithoutCount = 0x781FFFFF;
// A send word without its operand field (keeps everything else).
inline constexpr std::uint32_t kSendKeepWithoutOperand = 0xFFE00007;

inline constexpr std::uint32_t kSendClassMask = 0xF8100000;  // separates offset sends from Pic sends
// Every word from here up is a send of some kind (offset, Pic, explicit or paired).
inline constexpr std::uint32_t kFirstSendWord = 0x70000000;

constexpr std::uint32_t send_control(std::uint32_t w) { return w & kSendControlMask; }
constexpr std::uint32_t send_count_field(std::uint32_t w) { return (w >> kSendCountShift) & kSendCountMask; }
// The send word with its 3-bit control replaced.
constexpr std::uint32_t with_send_control(std::uint32_t w, std::uint32_t control) {
  return (w & ~kSendControlMask) | (control & kSendControlMask);
}
// An explicit or paired send word with its 18-bit operand replaced (0 clears it).
constexpr std::uint32_t with_send_operand(std::uint32_t w, std::uint32_t operand) {
  return (w & kSendKeepWithoutOperand) | ((operand & kSendOperandMask) << kSendOperandShift);
}

// Explicit send: 0x78000000 | ((n − 1) << 21) | (op << 3) | ctl, n in 1..=64.
inline constexpr std::uint32_t kExplicitSendBase = 0x78000000;
inline constexpr std::uint32_t kExplicitSendLast = 0x7FFFFFFF;  // explicit sends fill the range up to here
constexpr bool is_explicit_send(std::uint32_t w) { return w >= kExplicitSendBase && w <= kExplicitSendLast; }
constexpr std::uint32_t explicit_send(std::uint32_t items, std::uint32_t operand, std::uint32_t control) {
  return kExplicitSendBase | (((items - 1) & kSendCountMask) << kSendCountShift) |
         ((operand & kSendOperandMask) << kSendOperandShift) | (control & kSendControlMask);
}
constexpr std::uint32_t explicit_send_items(std::uint32_t w) { return send_count_field(w) + 1; }
constexpr std::uint32_t explicit_send_operand(std::uint32_t w) {
  return (w >> kSendOperandShift) & kSendOperandMask;
}
// An explicit send template with its item count replaced (1..=64).
constexpr std::uint32_t with_explicit_send_items(std::uint32_t w, std::uint32_t items) {
  return (w & kSendKeepWithoutCount) | (((items - 1) & kSendCountMask) << kSendCountShift);
}

// Offset send: continues from where the previous send stopped. Count n in 1..=4096 as a 12-bit n − 1
// whose low six bits are bits 21..26 and high six bits 14..19; 11-bit operand at bit 3, written as 0.
inline constexpr std::uint32_t kOffsetSendBase = 0x70000000;
inline constexpr std::uint32_t kOffsetOperandMask = 0x7FF;
inline constexpr std::uint32_t kOffsetCountHighShift = 14;  // bits 14..19: the high six bits of items − 1
inline constexpr std::uint32_t kOffsetCountHalfBits = 6;
constexpr bool is_offset_send(std::uint32_t w) { return (w & kSendClassMask) == kOffsetSendBase; }
constexpr std::uint32_t offset_send(std::uint32_t items, std::uint32_t control) {
  const std::uint32_t count = items - 1;
  return kOffsetSendBase | ((count & kSendCountMask) << kSendCountShift) |
         (((count >> kOffsetCountHalfBits) & kSendCountMask) << kOffsetCountHighShift) | (control & kSendControlMask);
}
constexpr std::uint32_t offset_send_items(std::uint32_t w) {
  return send_count_field(w) + (((w >> kOffsetCountHighShift) & kSendCountMask) << kOffsetCountHalfBits) + 1;
}
constexpr std::uint32_t offset_send_operand(std::uint32_t w) { return (w >> kSendOperandShift) & kOffsetOperandMask; }

// Pic send: continues the current message for n items (1..=64) and sets one incoming control one cycle
// after it starts. Its 20-bit control field (bits 0..19): for a Pic value bit 19 = 1, bit 18 = bit 18 of
// the value, bits 0..17 = its bits 0..17; for an Xpic value bit 19 = 0, bit 18 = bit 13 of the value,
// bits 0..12 = its bits 0..12.
inline constexpr std::uint32_t kPicSendBase = 0x70100000;
inline constexpr std::uint32_t kPicSendFieldMask = 0xFFFFF;
inline constexpr std::uint32_t kPicSendPicBit = 1u << 19;
// Bit 18 of the control field: bit 18 of a Pic value, bit 13 (kXpicPairedBit) of an Xpic value.
inline constexpr std::uint32_t kPicSendMarkerBit = 1u << 18;
inline constexpr std::uint32_t kPicSendOperandMask = 0x3FFFF;  // the raw operand the decoder reports
constexpr bool is_pic_send(std::uint32_t w) { return (w & kSendClassMask) == kPicSendBase; }
constexpr std::uint32_t pic_send_field_for_pic(std::uint32_t pic_value) {
  return kPicSendPicBit | (pic_value & (kPicFormatBit | kPicPointerMask));
}
constexpr std::uint32_t pic_send_field_for_xpic(std::uint32_t xpic_value) {
  return ((xpic_value & kXpicPairedBit) != 0 ? kPicSendMarkerBit : 0) | (xpic_value & kXpicTileMask);
}
constexpr std::uint32_t pic_send(std::uint32_t items, std::uint32_t control_field) {
  return kPicSendBase | (((items - 1) & kSendCountMask) << kSendCountShift) | (control_field & kPicSendFieldMask);
}
constexpr std::uint32_t pic_send_items(std::uint32_t w) { return send_count_field(w) + 1; }
constexpr std::uint32_t pic_send_control_field(std::uint32_t w) { return w & kPicSendFieldMask; }
constexpr std::uint32_t pic_send_operand(std::uint32_t w) { return w & kPicSendOperandMask; }
// True when the Pic send sets a Pic control, false when it sets an Xpic control.
constexpr bool pic_send_sets_pic(std::uint32_t w) { return (w & kPicSendPicBit) != 0; }
// The control value a Pic send sets, on the stream that `pic_send_sets_pic` names.
constexpr std::uint32_t pic_send_control_value(std::uint32_t w) {
  if (pic_send_sets_pic(w)) return w & kPicValueMask;
  return (w & kXpicTileMask) | ((w & kPicSendMarkerBit) != 0 ? kXpicPairedBit : 0);
}
// A Pic send carrying a Pic pointer (bit 19 set, bit 18 clear): its low 18 bits hold an address.
constexpr bool is_pic_pointer_send(std::uint32_t w) {
  return (w & (kSendClassMask | kPicSendPicBit | kPicSendMarkerBit)) == (kPicSendBase | kPicSendPicBit);
}

// Paired send (SENDPICP): one instruction of two words that continues (or with ctl != 0 restarts at op)
// a message for n items (1..=64) and sets an Xpic value x (14 bits) and a Pic value pv one cycle after
// it starts. Word 1: 0xF0000000 | (bit 18 of pv << 27) | ((n − 1) << 21) | (op << 3) | ctl; word 2:
// (x << 18) | (pv & 0x3FFFF). Where alignment is required word 1 stands at an even word index.
inline constexpr std::uint32_t kPairedSendBase = 0xF0000000;
inline constexpr std::uint32_t kPairedSendPicFormatBit = 1u << 27;
inline constexpr std::uint32_t kPairedXpicShift = 18;
constexpr bool is_paired_send(std::uint32_t w) { return w >= kPairedSendBase; }
constexpr std::uint32_t paired_send_first(std::uint32_t items, std::uint32_t operand, std::uint32_t control,
                                          std::uint32_t pic_value) {
  return kPairedSendBase | ((pic_value & kPicFormatBit) != 0 ? kPairedSendPicFormatBit : 0) |
         (((items - 1) & kSendCountMask) << kSendCountShift) | ((operand & kSendOperandMask) << kSendOperandShift) |
         (control & kSendControlMask);
}
constexpr std::uint32_t paired_send_second(std::uint32_t xpic_value, std::uint32_t pic_value) {
  return ((xpic_value & kXpicValueMask) << kPairedXpicShift) | (pic_value & kPicPointerMask);
}
constexpr std::uint32_t paired_send_items(std::uint32_t first) { return send_count_field(first) + 1; }
constexpr std::uint32_t paired_send_operand(std::uint32_t first) {
  return (first >> kSendOperandShift) & kSendOperandMask;
}
constexpr std::uint32_t paired_xpic_value(std::uint32_t second) { return second >> kPairedXpicShift; }
constexpr std::uint32_t paired_pic_value(std::uint32_t first, std::uint32_t second) {
  return (second & kPicPointerMask) | ((first & kPairedSendPicFormatBit) != 0 ? kPicFormatBit : 0);
}
// True when the paired send's Pic value is a pointer (so its second word holds an address).
constexpr bool paired_send_pic_is_pointer(std::uint32_t first) { return (first & kPairedSendPicFormatBit) == 0; }

// ---------------------------------------------------------------------------------------------------
// Classification and cycle cost.

// What a word is, tested in this order (the first match wins).
enum class WordClass : std::uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  PairedSend,  // the first word of a two-word paired send
  PicSend,
  ExplicitSend,
  OffsetSend,
  Sync,
  Unknown,
};

constexpr WordClass classify_word(std::uint32_t w) {
  if (is_return(w)) return WordClass::Return;
  if (is_delay(w)) return WordClass::Delay;
  if (is_xpic_control(w)) return WordClass::XpicControl;
  if (is_pic_control(w)) return WordClass::PicControl;
  if (is_paired_send(w)) return WordClass::PairedSend;
  if (is_pic_send(w)) return WordClass::PicSend;
  if (is_explicit_send(w)) return WordClass::ExplicitSend;
  if (is_offset_send(w)) return WordClass::OffsetSend;
  if (is_sync(w)) return WordClass::Sync;
  return WordClass::Unknown;
}

// Cycles a word occupies (for a paired send, the whole two-word instruction, read from its first word).
// Sync, return and unknown words cost nothing.
constexpr std::uint32_t word_cycles(std::uint32_t w) {
  switch (classify_word(w)) {
    case WordClass::Delay:
      return delay_cycles(w);
    case WordClass::XpicControl:
      return xpic_control_cycles(w);
    case WordClass::PicControl:
      return pic_control_cycles(w);
    case WordClass::PairedSend:
    case WordClass::PicSend:
    case WordClass::ExplicitSend:
      return send_count_field(w) + 1;
    case WordClass::OffsetSend:
      return offset_send_items(w);
    case WordClass::Return:
    case WordClass::Sync:
    case WordClass::Unknown:
      return 0;
  }
  return 0;
}

}  // namespace kelvo_exchange::encoding
