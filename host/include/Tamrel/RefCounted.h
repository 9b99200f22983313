#ifndef TAMREL_REFCOUNTED_H
#define TAMREL_REFCOUNTED_H

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstddef>

namespace Tamrel
{

/// Base of every reference-counted host object. The count is atomic, so
/// pointers to one object may be copied and released from several threads.
class RefCounted
{
  public:
    RefCounted() = default;
    RefCounted( const RefCounted & ) : m_refCount( 0 ) {}
    RefCounted &operator=( const RefCounted & ) { return *this; }

    void addRef() const noexcept { m_refCount.fetch_add( 1, std::memory_order_relaxed ); }
    void removeRef() const noexcept
    {
        if( m_refCount.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
        {
            delete this;
        }
    }
    std::size_t refCount() const noexcept { return m_refCount.load( std::memory_order_relaxed ); }

  protected:
    virtual ~RefCounted() = default;

  private:
    mutable std::atomic<std::size_t> m_refCount{ 0 };
};

inline void intrusive_ptr_add_ref( const RefCounted *r )
{
    r->addRef();
}
inline void intrusive_ptr_release( const RefCounted *r )
{
    r->removeRef();
}

} // namespace Tamrel

/// Declares `NamePtr` and `ConstNamePtr` for a reference-counted class.
#define TAMREL_DECLARE_PTR( NAME )                                                                                     \
    class NAME;                                                                                                        \
    using NAME##Ptr = boost::intrusive_ptr<NAME>;                                                                      \
    using Const##NAME##Ptr = boost::intrusive_ptr<const NAME>;

#endif // TAMREL_REFCOUNTED_H
