/*
 * Turns an ExchangeError into text in two forms: a sentence for display and a compact structured
 * form for debugging. Both renderers switch on the stored kind and read just the payload fields
 * that the matching factory filled in, so the kind decides how the shared number is to be read.
 * Schedule errors take a second step: their reason is mapped to a fixed phrase, which both forms
 * embed. Nothing here changes the error, so the calls can come in any order and be repeated.
 */
#include "exchange/error.hpp"

#include <fmt/format.h>

namespace kelvo_exchange {

// Each case returns a string literal, so the view stays valid for the whole program and callers
// may keep it without copying. The switch has no default label, which lets compilers that check
// enum switches warn when a new reason is added without a text.
std::string_view schedule_reason_text(ScheduleReason reason) {
  switch (reason) {
    case ScheduleReason::SenderDelay:
      return "sender delay";
    case ScheduleReason::MulticastStartCycle:
      return "multicast start cycle";
    case ScheduleReason::SendInstructionOperand:
      return "send instruction operand";
    case ScheduleReason::MulticastReceiveCycle:
      return "multicast receive cycle";
    case ScheduleReason::PairedSourceTiming:
      return "paired source timing";
    case ScheduleReason::PairedReceiveCoincidentControls:
      return "paired receive coincident controls";
    case ScheduleReason::PairedReceiveHorizonOverflow:
      return "paired receive horizon overflow";
    case ScheduleReason::PairedReceiveRowCapacity:
      return "paired receive row capacity";
    case ScheduleReason::SendControl:
      return "send control";
    case ScheduleReason::SenderRowEntry:
      return "sender row entry";
    case ScheduleReason::SenderRowReturn:
      return "sender row return";
    case ScheduleReason::ReceiveRowEntry:
      return "receive row entry";
    case ScheduleReason::ReceiveRowReturn:
      return "receive row return";
    case ScheduleReason::ReceiveEventHorizonOverflow:
      return "receive event horizon overflow";
    case ScheduleReason::MultipleReceiveTeardowns:
      return "multiple receive teardowns";
    case ScheduleReason::MultipleReceivePointers:
      return "multiple receive pointers";
    case ScheduleReason::MultipleReceiveSources:
      return "multiple receive sources";
    case ScheduleReason::PairedReceiveFormatValue:
      return "paired receive format value";
    case ScheduleReason::MultiplePairedFormatStarts:
      return "multiple paired format starts";
    case ScheduleReason::MultiplePairedFormatEnds:
      return "multiple paired format ends";
    case ScheduleReason::IncompletePairedReceiveFormat:
      return "incomplete paired receive format";
    case ScheduleReason::IncompleteOrdinaryReceiveMux:
      return "incomplete ordinary receive mux";
    case ScheduleReason::PointReceiverPatchIndex:
      return "point receiver patch index";
    case ScheduleReason::ReceiveOffsetOverflow:
      return "receive offset overflow";
    case ScheduleReason::ReceiveSourceTiming:
      return "receive source timing";
    // This text begins with the whole text of the previous reason, as "sender payload overflow"
    // does with "sender payload". A substring search for the shorter one matches both, so tell
    // reasons apart with is_schedule() or reason().
    case ScheduleReason::ReceiveSourceTimingOverflow:
      return "receive source timing overflow";
    case ScheduleReason::ReceivePointerEvent:
      return "receive pointer event";
    case ScheduleReason::ReceivePayloadTimingOverflow:
      return "receive payload timing overflow";
    case ScheduleReason::IncompatibleSimultaneousReceiveControls:
      return "incompatible simultaneous receive controls";
    case ScheduleReason::ReceiverRowCount:
      return "receiver row count";
    case ScheduleReason::SenderEventHorizonOverflow:
      return "sender event horizon overflow";
    case ScheduleReason::OverlappingOutgoingMessages:
      return "overlapping outgoing messages";
    case ScheduleReason::UnencodableInitialSendControl:
      return "unencodable initial send control";
    case ScheduleReason::ReceiveAddressOverflow:
      return "receive address overflow";
    case ScheduleReason::OverlappingReceiveStreams:
      return "overlapping receive streams";
    case ScheduleReason::SendOffsetOverflow:
      return "send offset overflow";
    case ScheduleReason::SendOffsetOrder:
      return "send offset order";
    // Texts are written by hand, not derived from the enumerator names: SENDPICP, PIC and XPIC
    // stay in capitals, and some later entries carry a hyphen, such as "receive-control".
    case ScheduleReason::SendpicpInstructionAlignment:
      return "SENDPICP instruction alignment";
    case ScheduleReason::SendpicpPicControl:
      return "SENDPICP PIC control";
    case ScheduleReason::SendpicpXpicControl:
      return "SENDPICP XPIC control";
    case ScheduleReason::SendpicpEventTime:
      return "SENDPICP event time";
    case ScheduleReason::ZeroEventAdvance:
      return "zero event advance";
    case ScheduleReason::PicDelayAdvanceOverflow:
      return "PIC delay advance overflow";
    case ScheduleReason::XpicDelayAdvanceOverflow:
      return "XPIC delay advance overflow";
    case ScheduleReason::DelayAdvanceOverflow:
      return "delay advance overflow";
    case ScheduleReason::FirstScheduledEventIsNotADelay:
      return "first scheduled event is not a delay";
    case ScheduleReason::ScheduledOffsetTruncatesASend:
      return "scheduled offset truncates a send";
    case ScheduleReason::ReceiveEventOrder:
      return "receive event order";
    case ScheduleReason::ReceiveControlIssueInterval:
      return "receive control issue interval";
    case ScheduleReason::ReceiveTimedEvent:
      return "receive timed event";
    case ScheduleReason::ReceiveControlAtPhaseEntry:
      return "receive control at phase entry";
    case ScheduleReason::PlanDelayOrder:
      return "plan delay order";
    case ScheduleReason::ReceiveControlOrder:
      return "receive control order";
    case ScheduleReason::EmptySendpicpInterval:
      return "empty SENDPICP interval";
    case ScheduleReason::SenderPayloadOverflow:
      return "sender payload overflow";
    case ScheduleReason::InitialSendSize:
      return "initial send size";
    case ScheduleReason::MultipleInitialSends:
      return "multiple initial sends";
    case ScheduleReason::SenderPayload:
      return "sender payload";
    case ScheduleReason::SendControlAtPhaseEntry:
      return "send control at phase entry";
    case ScheduleReason::SendControlOrder:
      return "send control order";
    case ScheduleReason::SendControlBeyondPayload:
      return "send control beyond payload";
    case ScheduleReason::EmptyReceiveControlContinuation:
      return "empty receive-control continuation";
    case ScheduleReason::SendpicpSourceOverflow:
      return "SENDPICP source overflow";
    case ScheduleReason::SendpicpOperand:
      return "SENDPICP operand";
    case ScheduleReason::SenderPayloadHorizon:
      return "sender payload horizon";
    case ScheduleReason::TruncatedSendpicpPayload:
      return "truncated SENDPICP payload";
    case ScheduleReason::DiagnosticEventHorizonOverflow:
      return "diagnostic event horizon overflow";
    case ScheduleReason::DiagnosticRowAddressOverflow:
      return "diagnostic row address overflow";
    case ScheduleReason::EncodedTileHorizonMismatch:
      return "encoded tile horizon mismatch";
    case ScheduleReason::UnknownEncodedExchangeInstruction:
      return "unknown encoded exchange instruction";
    case ScheduleReason::EncodedIncomingControlMismatch:
      return "encoded incoming-control mismatch";
    case ScheduleReason::EncodedSenderIntervalMismatch:
      return "encoded sender interval mismatch";
    case ScheduleReason::UnexpectedEncodedOutgoingInterval:
      return "unexpected encoded outgoing interval";
  }
  // Reached only when the value equals no enumerator, for example 255 cast to ScheduleReason,
  // which the uint8_t base type can hold. The result is an empty view, so a Schedule message would
  // then stop right after "encodable: ".
  return {};
}

// Picks the sentence by kind_ and returns a string the caller owns. value_ is a tile, a count, a
// cycle offset or an address depending on the kind; kinds without a payload leave it at 0 and
// their sentences don't print it.
std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      // The upper limit is read from kMaxExchangeCount, so the sentence follows the constant if it
      // changes. Both ends are inclusive: count(5000) gives "exchange count 5000 is outside
      // 1..=4148". The number is printed as stored, with no range check here.
      return fmt::format("exchange count {} is outside 1..={}", value_, kMaxExchangeCount);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      // The detail comes from reason_, not value_, which stays 0 for this kind.
      return fmt::format("exchange schedule is not encodable: {}", schedule_reason_text(reason_));
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles",
          value_, maximum_);
    case Kind::Address:
      // Printed in lowercase hex without padding: address(4096) reads "tile address 0x1000 is not
      // encodable".
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  return {};
}

// Mirrors message() case by case, but gives the kind's name plus the payload its factory set.
// Limits that are constants are left out, so count(5000) gives "Count(5000)". A new kind needs a
// case in both functions, or it falls through to the empty string at the end.
std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      return "ValidationBudgetExceeded";
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      // The quotes are added here and the text is inserted unescaped, so the form stays well
      // delimited only while no reason text contains a double quote.
      return fmt::format("Schedule(\"{}\")", schedule_reason_text(reason_));
    case Kind::PlanOffsetRange:
      // Doubled braces are fmt's escape for literal ones: plan_offset_range(10, 8) gives
      // "PlanOffsetRange { cycles: 10, maximum: 8 }".
      return fmt::format("PlanOffsetRange {{ cycles: {}, maximum: {} }}", value_, maximum_);
    case Kind::Address:
      // Decimal here, unlike the hex in message(): the same address 0x1000 shows as
      // "Address(4096)", which matters when matching the two forms in a log.
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return {};
}

}  // namespace kelvo_exchange
