#include "OutputFile.h"

#include "SceneFiles.h"
#include "Text.h"
#include "ToolError.h"

#include <filesystem>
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
    const std::string stem = path.stem().string();
    const std::string extension = SceneFiles::extension( target );
    for( unsigned attempt = 0;; ++attempt )
    {
        const fs::path candidate = directory / ( "." + stem + ".tmp-" + std::to_string( getpid() ) + "-" +
                                                 std::to_string( attempt ) + extension );
        if( !fs::exists( fs::symlink_status( candidate, error ) ) )
        {
            m_temporary = candidate.string();
            break;
        }
    }
}

OutputFile::~OutputFile()
{
    if( !m_committed )
    {
        std::error_code error;
        std::filesystem::remove( m_temporary, error );
    }
}

void OutputFile::commit()
{
    std::error_code error;
    if( !std::filesystem::is_regular_file( m_temporary, error ) )
    {
        throw Failure( "cannot write " + Text::quoted( m_target ) + ": the writer made no file" );
    }
    std::filesystem::rename( m_temporary, m_target, error );
    if( error )
    {
        throw Failure( "cannot write " + Text::quoted( m_target ) + ": " + error.message() );
    }
    m_committed = true;
}
