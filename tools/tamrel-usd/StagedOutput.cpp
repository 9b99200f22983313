/*
 * Collects text in a buffer and moves it to a temporary file whenever it passes the limit. The
 * file thus holds the older text and the buffer the newest, so writing out copies the file first.
 * Both are dropped afterwards, ready for more.
 */
#include "StagedOutput.h"

#include "ToolError.h"

#include <cerrno>
#include <cstring>

using namespace TamrelUSDTool;

namespace
{

// Held in memory up to this size; larger texts are moved to the file.
constexpr std::size_t g_memoryLimit = 16 << 20;

} // namespace

StagedOutput::~StagedOutput()
{
    if( m_file )
    {
        std::fclose( m_file );
    }
}

void StagedOutput::append( const std::string &text )
{
    m_buffer += text;
    // Checked after adding: of three 10 MiB texts, the second spills 20 MiB and the third stays in
    // memory.
    if( m_buffer.size() > g_memoryLimit )
    {
        spill();
    }
}

void StagedOutput::spill()
{
    if( !m_file )
    {
        // tmpfile() unlinks the file at once: nothing stays on disk.
        m_file = std::tmpfile();
        if( !m_file )
        {
            throw Failure( std::string( "cannot make a temporary file for the output: " ) + std::strerror( errno ) );
        }
    }
    if( std::fwrite( m_buffer.data(), 1, m_buffer.size(), m_file ) != m_buffer.size() )
    {
        throw Failure( std::string( "cannot write the output to a temporary file: " ) + std::strerror( errno ) );
    }
    m_buffer.clear();
}

void StagedOutput::writeTo( std::ostream &out )
{
    if( m_file )
    {
        if( std::fflush( m_file ) != 0 || std::fseek( m_file, 0, SEEK_SET ) != 0 )
        {
            throw Failure( std::string( "cannot read back the staged output: " ) + std::strerror( errno ) );
        }
        char block[1 << 16];
        std::size_t size = 0;
        while( ( size = std::fread( block, 1, sizeof( block ), m_file ) ) > 0 )
        {
            out.write( block, static_cast<std::streamsize>( size ) );
        }
        // fread() returns 0 at the end and on an error alike; ferror() tells them apart.
        if( std::ferror( m_file ) )
        {
            throw Failure( "cannot read back the staged output" );
        }
        std::fclose( m_file );
        // Keeps the destructor from closing the file again and lets a later spill() make a new
        // one.
        m_file = nullptr;
    }
    out << m_buffer;
    m_buffer.clear();
}
