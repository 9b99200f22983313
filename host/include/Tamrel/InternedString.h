#ifndef TAMREL_INTERNEDSTRING_H
#define TAMREL_INTERNEDSTRING_H

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace Tamrel
{

/// A string stored once per process. Copies share one pointer, so equality
/// is a pointer comparison; ordering is by that pointer too (stable within
/// a process, not alphabetical). Creating one is thread safe.
class InternedString
{
  public:
    InternedString() : m_value( emptyString().m_value ) {}
    InternedString( const char *value );
    InternedString( const std::string &value );
    InternedString( std::string_view value );
    InternedString( const char *value, std::size_t size );
    /// The decimal text of `number`.
    explicit InternedString( long number );

    bool operator==( const InternedString &other ) const { return m_value == other.m_value; }
    bool operator!=( const InternedString &other ) const { return m_value != other.m_value; }
    bool operator<( const InternedString &other ) const { return m_value < other.m_value; }

    const std::string &string() const { return *m_value; }
    const char *c_str() const { return m_value->c_str(); }
    std::size_t size() const { return m_value->size(); }
    bool empty() const { return m_value->empty(); }
    operator const std::string &() const { return *m_value; }

    static const InternedString &emptyString();
    /// The number of distinct strings interned so far.
    static std::size_t numUniqueStrings();

  private:
    explicit InternedString( const std::string *value ) : m_value( value ) {}
    const std::string *m_value;
};

std::ostream &operator<<( std::ostream &o, const InternedString &s );

/// A host path: one name per level below the root, the root being empty.
using Path = std::vector<InternedString>;

} // namespace Tamrel

template<>
struct std::hash<Tamrel::InternedString>
{
    std::size_t operator()( const Tamrel::InternedString &s ) const noexcept
    {
        return std::hash<const void *>()( s.c_str() );
    }
};

#endif // TAMREL_INTERNEDSTRING_H
