#include "Tamrel/InternedString.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace Tamrel
{

namespace
{

// Every string interned, in an open-addressing table of pointers to them
// that readers probe without a lock: a string is stored before its slot is
// published, and slots are only ever filled. A string not found is looked
// for again and added under the lock, in the table as it is then; a table
// more than half full is replaced by one twice its size, published once
// filled, so that a reader probing the old one meanwhile finds what it held,
// or looks again under the lock. Strings and tables are never freed: the
// pointers handed out stay valid for the life of the process, and a reader
// may still be probing an old table.
class Table
{
  public:
    Table()
    {
        m_tables.push_back( std::make_unique<Slots>( 1024 ) );
        m_current.store( m_tables.back().get(), std::memory_order_release );
    }

    const std::string *intern( std::string_view value )
    {
        const std::size_t hash = std::hash<std::string_view>()( value );
        if( const std::string *found = m_current.load( std::memory_order_acquire )->find( value, hash ) )
        {
            return found;
        }
        std::lock_guard<std::mutex> lock( m_mutex );
        Slots *slots = m_current.load( std::memory_order_relaxed );
        if( const std::string *found = slots->find( value, hash ) )
        {
            return found;
        }
        if( ( m_count + 1 ) * 2 > slots->size() )
        {
            slots = grow( *slots );
        }
        const std::string *added = new std::string( value );
        slots->add( added, hash );
        ++m_count;
        return added;
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_count;
    }

  private:
    class Slots
    {
      public:
        explicit Slots( std::size_t capacity ) : m_slots( capacity ), m_mask( capacity - 1 ) {}

        std::size_t size() const { return m_slots.size(); }

        const std::string *find( std::string_view value, std::size_t hash ) const
        {
            for( std::size_t i = hash & m_mask;; i = ( i + 1 ) & m_mask )
            {
                const std::string *s = m_slots[i].load( std::memory_order_acquire );
                if( !s )
                {
                    return nullptr;
                }
                if( *s == value )
                {
                    return s;
                }
            }
        }

        // Under the table's lock.
        void add( const std::string *s, std::size_t hash )
        {
            std::size_t i = hash & m_mask;
            while( m_slots[i].load( std::memory_order_relaxed ) )
            {
                i = ( i + 1 ) & m_mask;
            }
            m_slots[i].store( s, std::memory_order_release );
        }

        template<typename Visit>
        void forEach( Visit &&visit ) const
        {
            for( const auto &slot : m_slots )
            {
                if( const std::string *s = slot.load( std::memory_order_relaxed ) )
                {
                    visit( s );
                }
            }
        }

      private:
        std::vector<std::atomic<const std::string *>> m_slots;
        std::size_t m_mask;
    };

    // Under the lock.
    Slots *grow( const Slots &old )
    {
        m_tables.push_back( std::make_unique<Slots>( old.size() * 2 ) );
        Slots *bigger = m_tables.back().get();
        old.forEach( [bigger]( const std::string *s ) { bigger->add( s, std::hash<std::string_view>()( *s ) ); } );
        m_current.store( bigger, std::memory_order_release );
        return bigger;
    }

    std::atomic<Slots *> m_current{ nullptr };
    std::mutex m_mutex;
    std::size_t m_count = 0;
    // Every table made, the current one last, kept for readers of the old.
    std::vector<std::unique_ptr<Slots>> m_tables;
};

Table &table()
{
    static Table *g_table = new Table; // never destroyed: interned strings outlive static destruction
    return *g_table;
}

const std::string *intern( std::string_view value )
{
    return table().intern( value );
}

} // namespace

InternedString::InternedString( const char *value ) : m_value( intern( value ? std::string_view( value ) : "" ) ) {}
InternedString::InternedString( const std::string &value ) : m_value( intern( value ) ) {}
InternedString::InternedString( std::string_view value ) : m_value( intern( value ) ) {}
InternedString::InternedString( const char *value, std::size_t size )
    : m_value( intern( std::string_view( value, size ) ) )
{
}
InternedString::InternedString( long number ) : m_value( intern( std::to_string( number ) ) ) {}

const InternedString &InternedString::emptyString()
{
    static const InternedString *g_empty = new InternedString( intern( "" ) );
    return *g_empty;
}

std::size_t InternedString::numUniqueStrings()
{
    return table().size();
}

std::ostream &operator<<( std::ostream &o, const InternedString &s )
{
    return o << s.string();
}

} // namespace Tamrel
