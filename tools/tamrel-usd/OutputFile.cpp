/*
 * Makes a private directory next to the target for a writer to fill, then renames the finished
 * file over the target. The constructor checks the target, makes the directory and registers it
 * for removal on a signal; the caller writes to temporaryPath() and calls commit(). The destructor
 * removes the directory either way, so without commit() the target is left as it was.
 */
#include "OutputFile.h"

#include "Interrupts.h"
#include "Text.h"
#include "ToolError.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using namespace TamrelUSDTool;

OutputFile::OutputFile( const std::string &target, bool replace ) : m_target( target )
{
    namespace fs = std::filesystem;
    const std::string prefix = "cannot write " + Text::quoted( target ) + ": ";
    std::error_code error;
    if( fs::is_directory( fs::status( target, error ) ) )
    {
        throw Failure( prefix + "it is a directory" );
    }
    // symlink_status does not follow links, so a link that points nowhere also counts as existing.
    if( fs::exists( fs::symlink_status( target, error ) ) && !replace )
    {
        throw Failure( prefix + "the file exists (use --force to replace it)" );
    }
    const fs::path path( target );
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path( "." );
    if( !fs::is_directory( directory, error ) )
    {
        throw Failure( prefix + "no directory " + Text::quoted( directory.string() ) );
    }
    if( access( directory.c_str(), W_OK ) != 0 )
    {
        throw Failure( prefix + "the directory " + Text::quoted( directory.string() ) + " is not writable" );
    }
    // Absolute, so that the signal handler finds it whatever happens to the
    // working directory; made by mkdir, which fails rather than share a
    // name with anything already there.
    const fs::path base = fs::absolute( directory, error );
    const std::string name = path.filename().string();
    // Only a name already taken leads to another attempt: ".a.usd.tmp-12-0", then
    // ".a.usd.tmp-12-1".
    for( unsigned attempt = 0;; ++attempt )
    {
        const fs::path candidate =
            base / ( "." + name + ".tmp-" + std::to_string( getpid() ) + "-" + std::to_string( attempt ) );
        if( mkdir( candidate.c_str(), 0700 ) == 0 )
        {
            m_directory = candidate.string();
            break;
        }
        if( errno != EEXIST )
        {
            throw Failure( prefix + "cannot make a temporary directory beside it: " + std::strerror( errno ) );
        }
    }
    try
    {
        m_registration = Interrupts::hold( m_directory );
    }
    catch( const std::exception &e )
    {
        // The destructor does not run when the constructor throws, so the new directory is removed
        // here.
        fs::remove( m_directory, error );
        throw Failure( prefix + e.what() );
    }
    m_temporary = ( fs::path( m_directory ) / name ).string();
}

OutputFile::~OutputFile()
{
    std::error_code error;
    // Removed before it is released, so a signal in between still finds it registered.
    std::filesystem::remove_all( m_directory, error );
    Interrupts::release( m_registration );
}

void OutputFile::commit()
{
    std::error_code error;
    if( !std::filesystem::is_regular_file( m_temporary, error ) )
    {
        throw Failure( "cannot write " + Text::quoted( m_target ) + ": the writer made no file" );
    }
    // Both paths lie under the target's directory, so the rename replaces the target in one step.
    std::filesystem::rename( m_temporary, m_target, error );
    if( error )
    {
        throw Failure( "cannot write " + Text::quoted( m_target ) + ": " + error.message() );
    }
}
