#ifndef TAMRELUSDTOOL_READAHEAD_H
#define TAMRELUSDTOOL_READAHEAD_H

#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace TamrelUSDTool
{

/// Units of work made in order on the consuming thread, read ahead of it on
/// the shared thread pool, and handed back in the order they were made.
///
/// A conversion has one writer, which must write locations in the order the
/// output needs, and reading that costs more than the writing: on one
/// thread the writer waits for every read. Here the units the writer will
/// want next are read by the pool's threads while it writes, in a window of
/// at most `window` units made and not yet handed back, of which those read
/// hold no more than about `byteBudget` bytes (as `bytes` counts them; the
/// pool reads no further ahead until the writer has taken enough): memory
/// grows with the window, never with the number of units. A unit the pool
/// has not started when the writer wants it is read by the writer itself,
/// so that with one thread (USD's thread limit at 1, which the pool obeys)
/// every unit is read on the writer's thread, in order, as a serial copy
/// reads them. What a unit holds is decided by `make` and `read` alone,
/// whichever thread read it: the output is the same on any number of
/// threads.
///
/// `make` fills the next unit (false when there are no more) and runs on the
/// consuming thread only; `read` may run on any thread, at the same time as
/// other units' reads and as `make`, and must not throw (it keeps what went
/// wrong in the unit, for the consumer to raise when it gets there).
template<typename Unit>
class ReadAhead
{
  public:
    using Make = std::function<bool( Unit & )>;
    using Read = std::function<void( Unit & )>;
    using Bytes = std::function<std::size_t( const Unit & )>;

    /// `parallel` false reads every unit on the consuming thread.
    ReadAhead( std::size_t window, std::size_t byteBudget, bool parallel, Make make, Read read, Bytes bytes )
        : m_slots( std::max<std::size_t>( window, 1 ) ), m_byteBudget( byteBudget ), m_parallel( parallel ),
          m_make( std::move( make ) ), m_read( std::move( read ) ), m_bytes( std::move( bytes ) )
    {
    }

    /// Stops the reading ahead and waits for the reads under way: a consumer
    /// that stops early (an error, say) leaves nothing running behind it.
    ~ReadAhead()
    {
        m_stopped = true;
        m_tasks.wait();
    }

    ReadAhead( const ReadAhead & ) = delete;
    ReadAhead &operator=( const ReadAhead & ) = delete;

    /// The next unit, read; null when `make` made no more. The unit stays
    /// valid, and the consumer's own, until the next call.
    Unit *next()
    {
        if( m_handedOut )
        {
            release( m_consumed - 1 );
        }
        m_handedOut = false;
        topUp();
        if( m_consumed == m_made )
        {
            return nullptr;
        }
        const std::uint64_t sequence = m_consumed++;
        Slot &slot = slotOf( sequence );
        if( !claim( slot, sequence ) )
        {
            // Under way on the pool: wait for it.
            std::unique_lock<std::mutex> lock( m_readMutex );
            m_readDone.wait( lock,
                             [&] { return slot.state.load( std::memory_order_acquire ) == word( sequence, Ready ); } );
        }
        else
        {
            read( slot );
        }
        m_handedOut = true;
        return &slot.unit;
    }

  private:
    enum State : std::uint64_t
    {
        Empty = 0,
        Made = 1,
        Reading = 2,
        Ready = 3,
    };

    struct Slot
    {
        // The sequence number of the unit held, times four, plus its state:
        // a task that comes late to a slot since reused finds another
        // sequence number there and leaves it alone.
        std::atomic<std::uint64_t> state{ Empty };
        std::size_t bytes = 0;
        Unit unit;
    };

    static std::uint64_t word( std::uint64_t sequence, State state ) { return sequence * 4 + state; }

    Slot &slotOf( std::uint64_t sequence ) { return m_slots[sequence % m_slots.size()]; }

    // Takes the unit `sequence` from made to being read, for whoever asks
    // first: a task of the pool, or the consumer.
    static bool claim( Slot &slot, std::uint64_t sequence )
    {
        std::uint64_t expected = word( sequence, Made );
        return slot.state.compare_exchange_strong( expected, word( sequence, Reading ), std::memory_order_acq_rel );
    }

    void release( std::uint64_t sequence )
    {
        Slot &slot = slotOf( sequence );
        m_windowBytes.fetch_sub( slot.bytes, std::memory_order_relaxed );
        slot.unit = Unit();
        slot.bytes = 0;
        slot.state.store( Empty, std::memory_order_release );
    }

    // Makes units while the window has room, refilling it once it is half
    // empty, so that `make` runs in runs rather than once per unit; then
    // starts reads of the units made, as far as the byte budget allows.
    void topUp()
    {
        if( !m_exhausted && m_made - m_consumed <= m_slots.size() / 2 )
        {
            while( m_made - m_consumed < m_slots.size() )
            {
                Slot &slot = slotOf( m_made );
                if( !m_make( slot.unit ) )
                {
                    slot.unit = Unit();
                    m_exhausted = true;
                    break;
                }
                slot.state.store( word( m_made, Made ), std::memory_order_release );
                ++m_made;
            }
        }
        if( !m_parallel )
        {
            return;
        }
        m_started = std::max( m_started, m_consumed );
        while( m_started < m_made && m_windowBytes.load( std::memory_order_relaxed ) < m_byteBudget )
        {
            const std::uint64_t sequence = m_started++;
            m_tasks.run( [this, sequence] { readAhead( sequence ); } );
        }
    }

    void read( Slot &slot )
    {
        m_read( slot.unit );
        slot.bytes = m_bytes( slot.unit );
        m_windowBytes.fetch_add( slot.bytes, std::memory_order_relaxed );
    }

    void readAhead( std::uint64_t sequence )
    {
        Slot &slot = slotOf( sequence );
        if( m_stopped || !claim( slot, sequence ) )
        {
            return;
        }
        read( slot );
        {
            const std::lock_guard<std::mutex> lock( m_readMutex );
            slot.state.store( word( sequence, Ready ), std::memory_order_release );
        }
        m_readDone.notify_all();
    }

    std::vector<Slot> m_slots;
    const std::size_t m_byteBudget;
    const bool m_parallel;
    const Make m_make;
    const Read m_read;
    const Bytes m_bytes;

    // The consumer's counts: units made, handed back, and whose reads were
    // started on the pool.
    std::uint64_t m_made = 0;
    std::uint64_t m_consumed = 0;
    std::uint64_t m_started = 0;
    bool m_exhausted = false;
    bool m_handedOut = false;

    std::atomic<std::size_t> m_windowBytes{ 0 };
    std::atomic<bool> m_stopped{ false };
    std::mutex m_readMutex;
    std::condition_variable m_readDone;
    tbb::task_group m_tasks;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_READAHEAD_H
