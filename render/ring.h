// The ring a render's Pd writes its output into, shared by renderer and kt_tap~.
// Layout and wake-up rules only: no file is opened or mapped here.
//
// A file in the session's scratch folder, made and sized by the renderer,
// mapped by both. One page of counters, then `capacity` frames of
// interleaved 32-bit floats.
//
// Pd (kt_tap~) is the only writer of `head`, the renderer the only writer
// of `tail`; each stores its counter with release after the samples are
// copied and loads the other's with acquire before touching them. A side
// that must wait says what it waits for (`readerWants`, `writerWants`),
// looks once more, then sleeps on its pipe; the other side, having moved
// its counter past that mark, takes the mark back and writes one byte to
// the pipe. Both the mark and the counters are sequentially consistent,
// so of "publish, look at the mark" and "set the mark, look again" one
// always sees the other: no wakeup is lost.
#pragma once

#include <atomic>
#include <cstdint>

namespace kt_ring {

const uint32_t magic = 0x6b747270;  // "ktrp"
const uint32_t version = 2;
const uint64_t headerBytes = 4096;  // the counters' page; the samples follow

struct Header {
    uint32_t magic, version;
    uint32_t channels, unused;
    uint64_t capacity;  // frames, a power of two of at least 64
    uint64_t frames;    // the recording's length: Pd writes at least this many
    // Past it, Pd goes on while the output has not stayed below
    // `quietLevel` (every channel) for `quietFrames` frames, and for
    // `tailFrames` frames at most.
    uint64_t tailFrames, quietFrames;
    float quietLevel;
    alignas(64) std::atomic<uint64_t> end;   // the frames Pd wrote, once it is done; 0 until then
    alignas(64) std::atomic<uint64_t> head;  // frames Pd has written
    alignas(64) std::atomic<uint64_t> tail;  // frames the renderer has taken
    alignas(64) std::atomic<uint64_t> readerWants;  // head the renderer sleeps for; 0: awake
    alignas(64) std::atomic<uint64_t> writerWants;  // tail Pd sleeps for; 0: awake
};
// Below the level that ends a tail, on every channel.
inline bool quiet(const float *frame, uint32_t channels, float level)
{
    for (uint32_t c = 0; c < channels; c++)
        if (!(frame[c] < level && frame[c] > -level)) return false;
    return true;
}

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters are shared between processes");
static_assert(sizeof(Header) <= headerBytes, "the counters fit their page");

inline uint64_t fileBytes(uint64_t capacity, uint32_t channels)
{
    return headerBytes + capacity * channels * 4;
}

inline float *samples(Header *h) { return (float *)((char *)h + headerBytes); }

// Takes `mark` back if `counter` has reached it: true when the caller must
// wake the sleeper.
inline bool claimWake(std::atomic<uint64_t> &mark, uint64_t counter)
{
    uint64_t w = mark.load();
    return w != 0 && counter >= w && mark.compare_exchange_strong(w, 0);
}

}  // namespace kt_ring
