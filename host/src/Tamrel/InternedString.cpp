#include "Tamrel/InternedString.h"

#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <unordered_set>

namespace Tamrel
{

namespace
{

// Strings are never removed, so the pointers handed out stay valid for the
// life of the process. Lookups of known strings take the shared lock only.
struct Table
{
    std::shared_mutex mutex;
    std::unordered_set<std::string> strings;
};

Table &table()
{
    static Table *g_table = new Table; // never destroyed: interned strings outlive static destruction
    return *g_table;
}

const std::string *intern( std::string_view value )
{
    Table &t = table();
    // C++17 unordered_set has no heterogeneous lookup, so one temporary
    // string is made; it is moved into the table when new.
    std::string key( value );
    {
        std::shared_lock<std::shared_mutex> lock( t.mutex );
        auto it = t.strings.find( key );
        if( it != t.strings.end() )
        {
            return &*it;
        }
    }
    std::unique_lock<std::shared_mutex> lock( t.mutex );
    return &*t.strings.insert( std::move( key ) ).first;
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
    Table &t = table();
    std::shared_lock<std::shared_mutex> lock( t.mutex );
    return t.strings.size();
}

std::ostream &operator<<( std::ostream &o, const InternedString &s )
{
    return o << s.string();
}

} // namespace Tamrel
