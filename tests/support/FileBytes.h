#ifndef TAMREL_FILEBYTES_H
#define TAMREL_FILEBYTES_H

// A file's bytes read or written whole, for tests that cut, damage or compare
// files.

#include <fstream>
#include <iterator>
#include <string>

namespace TestSupport
{

/// The bytes of `fileName`; empty when it cannot be read.
inline std::string readBytes( const std::string &fileName )
{
    std::ifstream in( fileName, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
}

/// Replaces the contents of `fileName` with `bytes`.
inline void writeBytes( const std::string &fileName, const std::string &bytes )
{
    std::ofstream out( fileName, std::ios::binary | std::ios::trunc );
    out << bytes;
}

} // namespace TestSupport

#endif // TAMREL_FILEBYTES_H
