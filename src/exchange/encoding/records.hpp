#pragma once
// The writers of a tile program's two kinds of stretch: receive-event records (the tile waits and sets
// its incoming controls at their cycles) and sender messages (the tile sends a payload, with the
// controls that fall inside the message folded into its send instructions).
//
// Every writer appends to a word sequence and advances a cycle cursor (the cycle reached by the words
// written so far). On failure the words already appended stay; the caller discards the whole encoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "exchange/chunked.hpp"
#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/error.hpp"

namespace kelvo_exchange::encoding {

using WordSequence = chunked::Chunked<std::uint32_t>;

// Where a receive-event record reports its checkpoints: one per group of simultaneous events.
struct CheckpointSink {
  chunked::Chunked<Checkpoint>* checkpoints = nullptr;  // receives the checkpoints
  std::size_t sender_rows_done = 0;   // recorded in every checkpoint
  std::size_t first_event_index = 0;  // index of the record's first event in the tile's whole event list
};

// Appends Delay words advancing the cursor by `cycles` (each at most kMaxDelayCycles).
void append_delay_padding(WordSequence& words, std::uint32_t& cursor, std::uint32_t cycles);

// The word `word` re-timed to occupy `advance` cycles: the cycle field of a Pic or Xpic control, or
// the length of a Delay.
std::expected<std::uint32_t, ExchangeError> with_event_advance(std::uint32_t word, std::uint32_t advance);

// Writes `events` (sorted by time, groups of one or two equal times) as incoming controls at their
// cycles, then pads to `horizon`. With `aligned`, the first word of every paired send lands at an even
// word index. `sink` may be null (no checkpoints).
std::expected<void, ExchangeError> append_receive_events_record(WordSequence& words, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t horizon, bool aligned,
                                                                CheckpointSink* sink);

// Writes one message: its payload from the row's `start` to its `end`, with `events` (the receive
// events inside the message, sorted by time) folded into its send instructions.
std::expected<void, ExchangeError> append_sender_message(WordSequence& words, std::uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events);

// The progress of one message while its send words are written.
struct MessageProgress {
  std::uint32_t remaining = 0;      // payload items still to send
  std::uint32_t sent = 0;           // payload items sent so far
  bool initial_send_done = false;   // the initial explicit send has been written
};

// Writes `count` payload items as send words: the initial explicit send from `explicit_template` (when
// not yet written) and offset sends with `control`. With `aligned` the word count ends even.
std::expected<void, ExchangeError> emit_sender_words(WordSequence& words, std::uint32_t& cursor,
                                                     std::uint32_t explicit_template, std::uint32_t control,
                                                     MessageProgress& progress, std::uint32_t count, bool aligned);

}  // namespace kelvo_exchange::encoding
