#ifndef TAMRELUSDTOOL_READAHEAD_H
#define TAMRELUSDTOOL_READAHEAD_H

#include <tbb/task_arena.h>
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
/// want next are read by `readers` tasks of the pool while it writes, in a
/// window of at most `window` units made and not yet handed back, of which
/// those read hold no more than about `byteBudget` bytes (as `bytes` counts
/// them; the readers read no further ahead until the writer has taken
/// enough): memory grows with the window, never with the number of units.
/// A unit no reader has started when the writer wants it is read by the
/// writer itself, so that with no readers (USD's thread limit at 1, which
/// the pool obeys) every unit is read on the writer's thread, in order, as
/// a serial copy reads them. What a unit holds is decided by `make` and
/// `read` alone, whichever thread read it: the output is the same on any
/// number of threads.
///
/// The readers are tasks that last as long as the reading ahead, and wait
/// for work asleep: tasks started one a unit left the pool's threads
/// spinning for the next between units, which on a loaded machine took the
/// writer's core from it (a conversion on 8 threads took four times as
/// long as on one). A read runs isolated, so that a reader that waits
/// inside USD's own parallel work never takes up another reader's loop,
/// and so does the consumer's work (`forEach`).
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

    ReadAhead( std::size_t window, std::size_t byteBudget, unsigned readers, Make make, Read read, Bytes bytes )
        : m_slots( std::max<std::size_t>( window, 1 ) ), m_byteBudget( byteBudget ), m_make( std::move( make ) ),
          m_read( std::move( read ) ), m_bytes( std::move( bytes ) )
    {
        for( unsigned r = 0; r < readers; ++r )
        {
            m_tasks.run( [this] { readAhead(); } );
        }
    }

    /// Stops the reading ahead and waits for the reads under way: a consumer
    /// that stops early (an error, say) leaves nothing running behind it.
    ~ReadAhead()
    {
        {
            const std::lock_guard<std::mutex> lock( m_workMutex );
            m_stopped = true;
        }
        m_work.notify_all();
        m_tasks.wait();
    }

    ReadAhead( const ReadAhead & ) = delete;
    ReadAhead &operator=( const ReadAhead & ) = delete;

    /// Hands every unit, read, to `consume`, in the order made. The
    /// consumer's work runs isolated: a thread waiting inside USD's own
    /// parallel work may run other tasks meanwhile, and must never take up
    /// a reader's loop, which would wait for the consumer it stands in for.
    template<typename Consume>
    void forEach( Consume &&consume )
    {
        tbb::this_task_arena::isolate(
            [&]
            {
                while( Unit *unit = next() )
                {
                    consume( *unit );
                }
            } );
    }

  private:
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
        // a reader that comes late to a slot since reused finds another
        // sequence number there and leaves it alone.
        std::atomic<std::uint64_t> state{ Empty };
        std::size_t bytes = 0;
        Unit unit;
    };

    static std::uint64_t word( std::uint64_t sequence, State state ) { return sequence * 4 + state; }

    Slot &slotOf( std::uint64_t sequence ) { return m_slots[sequence % m_slots.size()]; }

    // Takes the unit `sequence` from made to being read, for whoever asks
    // first: a reader of the pool, or the consumer.
    static bool claim( Slot &slot, std::uint64_t sequence )
    {
        std::uint64_t expected = word( sequence, Made );
        return slot.state.compare_exchange_strong( expected, word( sequence, Reading ), std::memory_order_acq_rel );
    }

    void release( std::uint64_t sequence )
    {
        Slot &slot = slotOf( sequence );
        const std::size_t bytes = slot.bytes;
        slot.unit = Unit();
        slot.bytes = 0;
        slot.state.store( Empty, std::memory_order_release );
        const std::size_t before = m_windowBytes.fetch_sub( bytes, std::memory_order_relaxed );
        if( before >= m_byteBudget && before - bytes < m_byteBudget )
        {
            // Readers asleep for the budget may go on; the lock makes sure
            // none is between its test and its sleep.
            {
                const std::lock_guard<std::mutex> lock( m_workMutex );
            }
            m_work.notify_all();
        }
    }

    // Makes units while the window has room, refilling it once it is half
    // empty, so that `make` runs in runs rather than once per unit, and wakes
    // the readers for them.
    void topUp()
    {
        if( m_exhausted || m_made - m_consumed > m_slots.size() / 2 )
        {
            return;
        }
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
        {
            const std::lock_guard<std::mutex> lock( m_workMutex );
            m_madeForReaders = m_made;
            m_nextToRead = std::max( m_nextToRead, m_consumed );
        }
        m_work.notify_all();
    }

    void read( Slot &slot )
    {
        m_read( slot.unit );
        slot.bytes = m_bytes( slot.unit );
        m_windowBytes.fetch_add( slot.bytes, std::memory_order_relaxed );
    }

    // One reader's loop: the next unit made and not yet taken, while the
    // units read hold less than the budget; asleep when there is none.
    void readAhead()
    {
        std::unique_lock<std::mutex> lock( m_workMutex );
        while( true )
        {
            m_work.wait( lock,
                         [&]
                         {
                             return m_stopped || ( m_nextToRead < m_madeForReaders &&
                                                   m_windowBytes.load( std::memory_order_relaxed ) < m_byteBudget );
                         } );
            if( m_stopped )
            {
                return;
            }
            const std::uint64_t sequence = m_nextToRead++;
            lock.unlock();
            Slot &slot = slotOf( sequence );
            if( claim( slot, sequence ) )
            {
                tbb::this_task_arena::isolate( [&] { read( slot ); } );
                {
                    const std::lock_guard<std::mutex> readLock( m_readMutex );
                    slot.state.store( word( sequence, Ready ), std::memory_order_release );
                }
                m_readDone.notify_all();
            }
            lock.lock();
        }
    }

    std::vector<Slot> m_slots;
    const std::size_t m_byteBudget;
    const Make m_make;
    const Read m_read;
    const Bytes m_bytes;

    // The consumer's own counts: units made and handed back.
    std::uint64_t m_made = 0;
    std::uint64_t m_consumed = 0;
    bool m_exhausted = false;
    bool m_handedOut = false;

    // What the readers share, under `m_workMutex`: the units made, the next
    // to take, and whether to stop.
    std::mutex m_workMutex;
    std::condition_variable m_work;
    std::uint64_t m_madeForReaders = 0;
    std::uint64_t m_nextToRead = 0;
    bool m_stopped = false;

    std::atomic<std::size_t> m_windowBytes{ 0 };
    std::mutex m_readMutex;
    std::condition_variable m_readDone;
    tbb::task_group m_tasks;
};

} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_READAHEAD_H
