#ifndef TAMREL_CANCELLER_H
#define TAMREL_CANCELLER_H

#include "Tamrel/Exception.h"

#include <atomic>

namespace Tamrel
{

/// Lets one thread ask long operations running on others to stop. Those
/// operations call `check` now and then.
class Canceller
{
  public:
    Canceller() = default;
    Canceller( const Canceller & ) = delete;
    Canceller &operator=( const Canceller & ) = delete;

    void cancel() { m_cancelled.store( true, std::memory_order_relaxed ); }
    bool cancelled() const { return m_cancelled.load( std::memory_order_relaxed ); }

    /// Throws `Cancelled` when `canceller` is not null and was cancelled.
    static void check( const Canceller *canceller )
    {
        if( canceller && canceller->cancelled() )
        {
            throw Cancelled();
        }
    }

  private:
    std::atomic<bool> m_cancelled{ false };
};

} // namespace Tamrel

#endif // TAMREL_CANCELLER_H
