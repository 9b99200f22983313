/*
 * Parses ELF files straight from their bytes into ElfFile records. readElf checks the
 * identification bytes, then hands over to readClass, instantiated with the 32-bit or 64-bit
 * structures, which walks the program headers and then the sections. File contents reach that
 * parser through one Reader, whose bounds checks turn a damaged offset or size into an exception
 * naming the file. Values are copied without byte swapping, so the byte order has to be checked
 * before any structure is read.
 */
#include "ElfFile.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ElfTest
{

namespace
{

// Positioned, bounds-checked reads of one file. Only the headers and the few
// sections the loader looks at are read: programs with debug information run
// to hundreds of megabytes.
class Reader
{
  public:
    // The path is stored before the stream is opened, so fail() can already name the file here.
    // The size is taken once, and the later bounds checks rely on it.
    explicit Reader( const std::filesystem::path &path ) : m_path( path ), m_in( path, std::ios::binary )
    {
        if( !m_in )
        {
            fail( "cannot be opened" );
        }
        m_size = std::filesystem::file_size( path );
    }

    [[noreturn]] void fail( const std::string &what ) const
    {
        throw std::runtime_error( m_path.string() + ": " + what );
    }

    std::string bytes( std::uint64_t offset, std::uint64_t size )
    {
        // The second test subtracts instead of adding, so a huge size cannot wrap around: in a
        // file of 100 bytes, offset 40 leaves 60, and any larger size is refused. Since the check
        // comes before the allocation, a corrupt size cannot ask for more memory than the file is
        // long.
        if( offset > m_size || size > m_size - offset )
        {
            fail( "reads past the end of the file (" + std::to_string( size ) + " bytes at " +
                  std::to_string( offset ) + " of " + std::to_string( m_size ) + ")" );
        }
        std::string result( size, '\0' );
        m_in.seekg( static_cast<std::streamoff>( offset ) );
        m_in.read( result.data(), static_cast<std::streamsize>( size ) );
        if( !m_in )
        {
            fail( "cannot be read at " + std::to_string( offset ) );
        }
        return result;
    }

    template<typename T>
    T at( std::uint64_t offset )
    {
        const std::string raw = bytes( offset, sizeof( T ) );
        T value;
        // Copying instead of casting the pointer avoids any demand on the alignment of the buffer;
        // T has to be trivially copyable.
        std::memcpy( &value, raw.data(), sizeof( T ) );
        return value;
    }

    template<typename T>
    std::vector<T> table( std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize )
    {
        // This also refuses an entry size of zero, which the division below could not take. A
        // count of zero passes whatever the entry size, as in an object file without program
        // headers.
        if( count && entrySize < sizeof( T ) )
        {
            fail( "has table entries of " + std::to_string( entrySize ) + " bytes, fewer than " +
                  std::to_string( sizeof( T ) ) );
        }
        // Dividing keeps count * entrySize from overflowing further down: 1000 bytes hold at most
        // 15 entries of 64 bytes, so a count of 16 fails here.
        if( count && count > m_size / entrySize )
        {
            fail( "has a table of " + std::to_string( count ) + " entries that cannot fit in it" );
        }
        const std::string raw = bytes( offset, count * entrySize );
        std::vector<T> result( count );
        for( std::uint64_t i = 0; i < count; ++i )
        {
            // The step is the entry size the file states, not sizeof( T ), so larger entries are
            // accepted and their extra bytes ignored.
            std::memcpy( &result[i], raw.data() + i * entrySize, sizeof( T ) );
        }
        return result;
    }

  private:
    std::filesystem::path m_path;
    std::ifstream m_in;
    std::uint64_t m_size = 0;
};

// A string table section, read once.
class StringTable
{
  public:
    // Keeps a reference to the reader for reporting faults, so the reader has to outlive the
    // table.
    template<typename Shdr>
    StringTable( Reader &reader, const Shdr &section ) : m_reader( reader )
    {
        if( section.sh_type != SHT_STRTAB )
        {
            reader.fail( "links a table to a section that holds no strings" );
        }
        m_bytes = reader.bytes( section.sh_offset, section.sh_size );
    }

    std::string at( std::uint64_t offset ) const
    {
        // An offset beyond the table and a string without a terminating zero inside it both end up
        // as npos, and so as the same fault.
        const std::size_t end = offset < m_bytes.size() ? m_bytes.find( '\0', offset ) : std::string::npos;
        if( end == std::string::npos )
        {
            m_reader.fail( "names a string at " + std::to_string( offset ) + " that its string table does not hold" );
        }
        return m_bytes.substr( offset, end - offset );
    }

  private:
    Reader &m_reader;
    std::string m_bytes;
};

template<typename Shdr>
const Shdr &linkedSection( Reader &reader, const std::vector<Shdr> &sections, const Shdr &section )
{
    // The index comes from the file and is checked before use. The returned reference points into
    // `sections` and lasts no longer than that vector.
    if( section.sh_link >= sections.size() )
    {
        reader.fail( "has a section linked to section " + std::to_string( section.sh_link ) + " of " +
                     std::to_string( sections.size() ) );
    }
    return sections[section.sh_link];
}

// The x86 feature bits of the GNU property notes of one note section.
template<typename Shdr>
unsigned x86Features( Reader &reader, const Shdr &section, std::uint64_t propertyAlign )
{
    const std::string notes = reader.bytes( section.sh_offset, section.sh_size );
    // An alignment of 0 or 1 is legal in a section header; the minimum of 4 also keeps align()
    // from dividing by zero.
    const std::uint64_t noteAlign = std::max<std::uint64_t>( 4, section.sh_addralign );
    // Rounds n up to a multiple of a: 5 with 4 gives 8, and 8 stays 8.
    const auto align = []( std::uint64_t n, std::uint64_t a ) { return ( n + a - 1 ) / a * a; };
    // Does no bounds check itself; each caller first makes sure that four bytes are left at the
    // offset.
    const auto word = [&]( std::uint64_t offset )
    {
        std::uint32_t value = 0;
        std::memcpy( &value, notes.data() + offset, sizeof( value ) );
        return value;
    };
    unsigned features = 0;
    std::uint64_t offset = 0;
    // A note starts with three 4-byte words, its name size, descriptor size and type; fewer than
    // 12 bytes left over are ignored.
    while( offset + 12 <= notes.size() )
    {
        const std::uint64_t nameSize = word( offset ), descSize = word( offset + 4 ), type = word( offset + 8 );
        // The name follows the header and is padded to 4 bytes: for "GNU" and its zero, a note at
        // 0 has its descriptor at 16.
        const std::uint64_t desc = offset + 12 + align( nameSize, 4 );
        if( desc > notes.size() || descSize > notes.size() - desc )
        {
            reader.fail( "has a note that runs past its section" );
        }
        if( type == NT_GNU_PROPERTY_TYPE_0 && nameSize == 4 && notes.compare( offset + 12, 4, "GNU\0", 4 ) == 0 )
        {
            std::uint64_t p = desc;
            // Each property is a type word, a size word and padded data. With a descriptor of 16
            // bytes at 16 and a 4-byte property, the bits are read at 24; an alignment of 8 then
            // moves p on by 16 to 32, which ends the loop.
            while( p + 8 <= desc + descSize )
            {
                const std::uint32_t propertyType = word( p ), size = word( p + 4 );
                if( p + 8 + size > desc + descSize )
                {
                    reader.fail( "has a GNU property that runs past its note" );
                }
                if( propertyType == GNU_PROPERTY_X86_FEATURE_1_AND && size >= 4 )
                {
                    features |= word( p + 8 );
                }
                p += 8 + align( size, propertyAlign );
            }
        }
        offset = align( desc + descSize, noteAlign );
    }
    return features;
}

// The 32-bit and 64-bit structures share their field names, so one body serves both classes.
template<typename Ehdr, typename Phdr, typename Shdr, typename Dyn, typename Sym>
void readClass( Reader &reader, ElfFile &file )
{
    const auto header = reader.at<Ehdr>( 0 );
    file.type = header.e_type;

    for( const Phdr &segment : reader.table<Phdr>( header.e_phoff, header.e_phnum, header.e_phentsize ) )
    {
        file.interpreter |= segment.p_type == PT_INTERP;
        file.relro |= segment.p_type == PT_GNU_RELRO;
    }

    if( header.e_shoff == 0 )
    {
        // A file without section headers (stripped with --strip-sections)
        // would need its dynamic segment mapped through the program headers;
        // nothing we build is like that.
        reader.fail( "has no section headers" );
    }
    // With SHN_LORESERVE sections or more, the count is in the first header.
    const std::uint64_t sectionCount = header.e_shnum ? header.e_shnum : reader.at<Shdr>( header.e_shoff ).sh_size;
    const auto sections = reader.table<Shdr>( header.e_shoff, sectionCount, header.e_shentsize );
    for( const Shdr &section : sections )
    {
        if( section.sh_type == SHT_DYNAMIC )
        {
            file.dynamic = true;
            const StringTable strings( reader, linkedSection( reader, sections, section ) );
            // The count comes from the section size and the structure size, not from the entry
            // size in the section header.
            const auto entries = reader.table<Dyn>( section.sh_offset, section.sh_size / sizeof( Dyn ), sizeof( Dyn ) );
            for( const Dyn &entry : entries )
            {
                // DT_NULL ends the list even when the section has room for more. The test stands
                // outside the switch, where break leaves the loop.
                if( entry.d_tag == DT_NULL )
                {
                    break;
                }
                switch( entry.d_tag )
                {
                case DT_NEEDED:
                    file.needed.push_back( strings.at( entry.d_un.d_val ) );
                    break;
                case DT_RUNPATH:
                    file.runPath = strings.at( entry.d_un.d_val );
                    break;
                case DT_RPATH:
                    file.rPath = strings.at( entry.d_un.d_val );
                    break;
                case DT_SONAME:
                    file.soname = strings.at( entry.d_un.d_val );
                    break;
                // Immediate binding can be asked for by this tag or by a bit in either flags
                // entry. The flags are merged with |=, so an entry without the bit cannot undo an
                // earlier one.
                case DT_BIND_NOW:
                    file.bindNow = true;
                    break;
                case DT_FLAGS:
                    file.bindNow |= ( entry.d_un.d_val & DF_BIND_NOW ) != 0;
                    break;
                case DT_FLAGS_1:
                    file.bindNow |= ( entry.d_un.d_val & DF_1_NOW ) != 0;
                    file.pie |= ( entry.d_un.d_val & DF_1_PIE ) != 0;
                    break;
                default:
                    break;
                }
            }
        }
        else if( section.sh_type == SHT_DYNSYM )
        {
            const StringTable strings( reader, linkedSection( reader, sections, section ) );
            const auto symbols = reader.table<Sym>( section.sh_offset, section.sh_size / sizeof( Sym ), sizeof( Sym ) );
            for( const Sym &symbol : symbols )
            {
                // The name test leaves out the reserved first symbol, which is undefined and has
                // no name.
                if( symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0 )
                {
                    file.imports.push_back( strings.at( symbol.st_name ) );
                }
            }
        }
        else if( section.sh_type == SHT_NOTE )
        {
            // Properties are padded to the word size of the class; e_entry has just that size, 8
            // bytes or 4.
            file.x86Features |= x86Features( reader, section, sizeof( header.e_entry ) );
        }
    }
}

} // namespace

bool isElf( const std::filesystem::path &path )
{
    std::error_code error;
    // symlink_status does not follow links, so a link to an ELF file gives false, and with the
    // error code a missing path does too instead of throwing.
    if( !std::filesystem::is_regular_file( std::filesystem::symlink_status( path, error ) ) )
    {
        return false;
    }
    std::ifstream in( path, std::ios::binary );
    char magic[SELFMAG] = {};
    return in.read( magic, SELFMAG ) && std::memcmp( magic, ELFMAG, SELFMAG ) == 0;
}

ElfFile readElf( const std::filesystem::path &path )
{
    Reader reader( path );
    // A file too short for the identification bytes already fails in this read.
    const std::string ident = reader.bytes( 0, EI_NIDENT );
    if( ident.compare( 0, SELFMAG, ELFMAG ) != 0 )
    {
        reader.fail( "is not an ELF file" );
    }
    const std::uint16_t probe = 1;
    // The first byte in memory of the 16-bit value 1 is 1 only on a little-endian machine.
    const unsigned char nativeOrder =
        *reinterpret_cast<const unsigned char *>( &probe ) == 1 ? ELFDATA2LSB : ELFDATA2MSB;
    if( static_cast<unsigned char>( ident[EI_DATA] ) != nativeOrder )
    {
        reader.fail( "is not in this machine's byte order" );
    }

    ElfFile file;
    file.path = path;
    switch( ident[EI_CLASS] )
    {
    case ELFCLASS64:
        readClass<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn, Elf64_Sym>( reader, file );
        break;
    case ELFCLASS32:
        readClass<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn, Elf32_Sym>( reader, file );
        break;
    default:
        reader.fail( "has an unknown ELF class " + std::to_string( ident[EI_CLASS] ) );
    }
    return file;
}

std::vector<std::string> splitRunPath( const std::string &runPath )
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    while( true )
    {
        const std::size_t colon = runPath.find( ':', start );
        // For "a::b" the pieces are "a", "" and "b". Without a further colon the length is npos -
        // start, which substr cuts to the rest of the string; an empty run path thus gives one
        // empty entry.
        entries.push_back( runPath.substr( start, colon - start ) );
        if( colon == std::string::npos )
        {
            return entries;
        }
        start = colon + 1;
    }
}

std::vector<std::filesystem::path> elfFilesBelow( const std::filesystem::path &dir )
{
    std::vector<std::filesystem::path> files;
    for( const auto &entry : std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied ) )
    {
        // is_regular_file follows links, hence the separate symlink test.
        if( !entry.is_symlink() && entry.is_regular_file() && isElf( entry.path() ) )
        {
            files.push_back( entry.path() );
        }
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort( files.begin(), files.end() );
    return files;
}

} // namespace ElfTest
