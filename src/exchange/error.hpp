#pragma once
// ExchangeError: the error of the fabric model, the program builder, the encoder and the decoder.
// Every variant has one fixed English message (`message`) and a structured debug form (`debug`).

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_exchange {

// Why a schedule is not encodable: the reason a Schedule error carries. Each reason has one fixed
// text (`schedule_reason_text`), printed after "exchange schedule is not encodable: "; callers branch
// on the reason, never on its text. Grouped by the part of the fabric library that raises it.
enum class ScheduleReason : std::uint8_t {
  // Routes and rows of the fabric model
  SenderDelay,
  MulticastStartCycle,
  SendInstructionOperand,
  MulticastReceiveCycle,
  PairedSourceTiming,
  PairedReceiveCoincidentControls,
  PairedReceiveHorizonOverflow,
  PairedReceiveRowCapacity,
  SendControl,
  // Row timing
  SenderRowEntry,
  SenderRowReturn,
  ReceiveRowEntry,
  ReceiveRowReturn,
  ReceiveEventHorizonOverflow,
  MultipleReceiveTeardowns,
  MultipleReceivePointers,
  MultipleReceiveSources,
  PairedReceiveFormatValue,
  MultiplePairedFormatStarts,
  MultiplePairedFormatEnds,
  IncompletePairedReceiveFormat,
  IncompleteOrdinaryReceiveMux,
  // Control and address patching
  PointReceiverPatchIndex,
  // Program builder
  ReceiveOffsetOverflow,
  ReceiveSourceTiming,
  ReceiveSourceTimingOverflow,
  ReceivePointerEvent,
  ReceivePayloadTimingOverflow,
  IncompatibleSimultaneousReceiveControls,
  ReceiverRowCount,
  SenderEventHorizonOverflow,
  OverlappingOutgoingMessages,
  UnencodableInitialSendControl,
  ReceiveAddressOverflow,
  OverlappingReceiveStreams,
  // Earliest-offset search
  SendOffsetOverflow,
  SendOffsetOrder,
  SendpicpInstructionAlignment,
  // Encoder records
  SendpicpPicControl,
  SendpicpXpicControl,
  SendpicpEventTime,
  ZeroEventAdvance,
  PicDelayAdvanceOverflow,
  XpicDelayAdvanceOverflow,
  DelayAdvanceOverflow,
  FirstScheduledEventIsNotADelay,
  ScheduledOffsetTruncatesASend,
  ReceiveEventOrder,
  ReceiveControlIssueInterval,
  ReceiveTimedEvent,
  ReceiveControlAtPhaseEntry,
  PlanDelayOrder,
  ReceiveControlOrder,
  EmptySendpicpInterval,
  SenderPayloadOverflow,
  InitialSendSize,
  MultipleInitialSends,
  SenderPayload,
  SendControlAtPhaseEntry,
  SendControlOrder,
  SendControlBeyondPayload,
  EmptyReceiveControlContinuation,
  SendpicpSourceOverflow,
  SendpicpOperand,
  SenderPayloadHorizon,
  // Decoder
  TruncatedSendpicpPayload,
  DiagnosticEventHorizonOverflow,
  DiagnosticRowAddressOverflow,
  // Tile program self-check
  EncodedTileHorizonMismatch,
  UnknownEncodedExchangeInstruction,
  EncodedIncomingControlMismatch,
  EncodedSenderIntervalMismatch,
  UnexpectedEncodedOutgoingInterval,
};

// The fixed text of a reason, e.g. "SENDPICP instruction alignment".
std::string_view schedule_reason_text(ScheduleReason reason);

// Upper bound of an exchange count (items per transfer); printed by `ExchangeError::Count`.
inline constexpr std::uint32_t kMaxExchangeCount = 4148;

class ExchangeError {
 public:
  enum class Kind : std::uint8_t {
    ValidationBudgetExceeded,
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  static ExchangeError validation_budget_exceeded() { return ExchangeError(Kind::ValidationBudgetExceeded); }
  static ExchangeError tile(std::uint16_t logical_tile) { return ExchangeError(Kind::Tile, logical_tile); }
  static ExchangeError duplicate_tile() { return ExchangeError(Kind::DuplicateTile); }
  static ExchangeError count(std::uint32_t count) { return ExchangeError(Kind::Count, count); }
  static ExchangeError receiver_set() { return ExchangeError(Kind::ReceiverSet); }
  static ExchangeError schedule(ScheduleReason reason) {
    ExchangeError e(Kind::Schedule);
    e.reason_ = reason;
    return e;
  }
  static ExchangeError plan_offset_range(std::uint32_t cycles, std::uint32_t maximum) {
    ExchangeError e(Kind::PlanOffsetRange, cycles);
    e.maximum_ = maximum;
    return e;
  }
  static ExchangeError address(std::uint32_t address) { return ExchangeError(Kind::Address, address); }
  static ExchangeError host_packet() { return ExchangeError(Kind::HostPacket); }

  Kind kind() const { return kind_; }
  // The payload of Tile (tile), Count (count), Address (address) and PlanOffsetRange (cycles).
  std::uint32_t value() const { return value_; }
  std::uint32_t maximum() const { return maximum_; }
  // The reason of a Schedule error (meaningful only for that kind).
  ScheduleReason reason() const { return reason_; }
  // True when this is a Schedule error with exactly this reason.
  bool is_schedule(ScheduleReason reason) const { return kind_ == Kind::Schedule && reason_ == reason; }

  // Display text, e.g. "logical tile 5 is out of range".
  std::string message() const;
  // Structured debug form, e.g. `Tile(5)`, `Schedule("sender delay")`.
  std::string debug() const;

  friend bool operator==(const ExchangeError& a, const ExchangeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.maximum_ == b.maximum_ && a.reason_ == b.reason_;
  }

 private:
  explicit ExchangeError(Kind kind, std::uint32_t value = 0) : kind_(kind), value_(value) {}

  Kind kind_;
  std::uint32_t value_ = 0;
  std::uint32_t maximum_ = 0;
  ScheduleReason reason_{};
};

}  // namespace kelvo_exchange
