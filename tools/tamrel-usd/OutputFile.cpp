#include "OutputFile.h"

#include "Interrupts.h"
#include "Text.h"
#include "ToolError.h"

#include <pxr/usd/ar/packageUtils.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSDTool;

namespace
{

namespace fs = std::filesystem;

// What comes between the file's name and the host's in the name of a
// temporary directory.
const std::string g_marker = ".tmp-";

// This host's name as it can stand in a file name. Process ids are only
// meaningful on the host that gave them, and an output folder may be
// shared by many hosts (a farm writing to one file server): the name says
// which host's processes a temporary directory belongs to.
std::string hostName()
{
    char name[256] = {};
    if( gethostname( name, sizeof( name ) - 1 ) != 0 || !name[0] )
    {
        return "localhost";
    }
    std::string result;
    for( const char *c = name; *c; ++c )
    {
        const bool plain = std::isalnum( static_cast<unsigned char>( *c ) ) || *c == '-' || *c == '.' || *c == '_';
        result += plain ? *c : '_';
    }
    return result;
}

bool isDigit( char c )
{
    return c >= '0' && c <= '9';
}

// The process id in `name` when it is the name of a temporary directory
// made by a run on `host` (".NAME.tmp-HOST-PID-N"), else 0.
pid_t temporaryOwner( const std::string &name, const std::string &host )
{
    auto digitsBefore = [&name]( std::size_t end )
    {
        std::size_t begin = end;
        while( begin > 0 && isDigit( name[begin - 1] ) )
        {
            --begin;
        }
        return begin;
    };
    const std::size_t attempt = digitsBefore( name.size() );
    if( attempt == name.size() || attempt == 0 || name[attempt - 1] != '-' )
    {
        return 0;
    }
    const std::size_t pidEnd = attempt - 1;
    const std::size_t pidBegin = digitsBefore( pidEnd );
    // Linux's process ids have at most 7 digits.
    if( pidBegin == pidEnd || pidEnd - pidBegin > 9 )
    {
        return 0;
    }
    const std::string owner = g_marker + host + "-";
    // A dot and at least one character of the file's name come first.
    if( name[0] != '.' || pidBegin < owner.size() + 2 ||
        name.compare( pidBegin - owner.size(), owner.size(), owner ) != 0 )
    {
        return 0;
    }
    return static_cast<pid_t>( std::stol( name.substr( pidBegin, pidEnd - pidBegin ) ) );
}

struct FileCloser
{
    int fd;
    ~FileCloser()
    {
        if( fd >= 0 )
        {
            close( fd );
        }
    }
};

// Calls `visit` with the name of each entry of the directory open as
// `directory` (which stays open), until it returns false. Returns false
// when the directory cannot be listed or `visit` stopped.
template<typename Visit>
bool forEachEntry( int directory, Visit &&visit )
{
    const int listing = dup( directory );
    DIR *entries = listing >= 0 ? fdopendir( listing ) : nullptr;
    if( !entries )
    {
        if( listing >= 0 )
        {
            close( listing );
        }
        return false;
    }
    bool complete = true;
    while( const dirent *entry = readdir( entries ) )
    {
        const char *name = entry->d_name;
        if( name[0] == '.' && ( name[1] == '\0' || ( name[1] == '.' && name[2] == '\0' ) ) )
        {
            continue;
        }
        if( !visit( name ) )
        {
            complete = false;
            break;
        }
    }
    closedir( entries );
    return complete;
}

// Removes the temporary directory `name` of `folder` that a run which has
// ended left. It is opened without following a symbolic link, so a link
// of that name (and what it points to) stays; it must belong to this user
// and not be locked, as a live run's is, even one whose process id this
// process cannot see (another process namespace of the host); and it must
// hold files only, as ours do: anything else is not ours to remove.
void removeLeftover( int folder, const std::string &name )
{
    const FileCloser directory{ openat( folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC ) };
    if( directory.fd < 0 )
    {
        return;
    }
    struct stat status;
    if( fstat( directory.fd, &status ) != 0 || !S_ISDIR( status.st_mode ) || status.st_uid != geteuid() )
    {
        return;
    }
    if( flock( directory.fd, LOCK_EX | LOCK_NB ) != 0 && errno == EWOULDBLOCK )
    {
        return;
    }
    std::vector<std::string> files;
    const bool onlyFiles =
        forEachEntry( directory.fd,
                      [&]( const char *entry )
                      {
                          struct stat s;
                          if( fstatat( directory.fd, entry, &s, AT_SYMLINK_NOFOLLOW ) != 0 || S_ISDIR( s.st_mode ) )
                          {
                              return false;
                          }
                          files.emplace_back( entry );
                          return true;
                      } );
    if( !onlyFiles )
    {
        return;
    }
    for( const std::string &file : files )
    {
        unlinkat( directory.fd, file.c_str(), 0 );
    }
    unlinkat( folder, name.c_str(), AT_REMOVEDIR );
}

// Removes from `directory` the temporary directories of runs of this host
// that no longer run (killed outright, so that they could not remove their
// own): each holds a partial output, up to the size of a whole one.
void removeLeftovers( const fs::path &directory, const std::string &host )
{
    const FileCloser folder{ open( directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC ) };
    if( folder.fd < 0 )
    {
        return;
    }
    std::vector<std::string> leftovers;
    forEachEntry( folder.fd,
                  [&]( const char *entry )
                  {
                      if( entry[0] != '.' )
                      {
                          return true;
                      }
                      const pid_t owner = temporaryOwner( entry, host );
                      // A process that exists (or that this user may not signal) may
                      // still be writing.
                      if( owner > 0 && owner != getpid() && kill( owner, 0 ) != 0 && errno == ESRCH )
                      {
                          leftovers.emplace_back( entry );
                      }
                      return true;
                  } );
    for( const std::string &name : leftovers )
    {
        removeLeftover( folder.fd, name );
    }
}

// Moves `from` to `to` unless `to` exists, in one step, so that a file
// another process makes meanwhile is never replaced. Returns 0 or the
// reason it failed (EEXIST when `to` exists).
int moveWithoutReplacing( const std::string &from, const std::string &to )
{
    if( renameat2( AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE ) == 0 )
    {
        return 0;
    }
    if( errno != EINVAL && errno != ENOSYS && errno != ENOTSUP )
    {
        return errno;
    }
    // File systems that cannot rename so (NFS, many FUSE ones) can mostly
    // make a hard link, which fails as well when the name is taken.
    if( link( from.c_str(), to.c_str() ) == 0 )
    {
        // Left behind, it goes with the temporary directory.
        unlink( from.c_str() );
        return 0;
    }
    if( errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EMLINK )
    {
        return errno;
    }
    // Neither: the name is taken by an exclusive creation, which fails too
    // when it is taken, and the file is renamed over what was made.
    const int placeholder = open( to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
    if( placeholder < 0 )
    {
        return errno;
    }
    close( placeholder );
    if( rename( from.c_str(), to.c_str() ) == 0 )
    {
        return 0;
    }
    const int error = errno;
    unlink( to.c_str() );
    return error;
}

std::string existsText()
{
    return "it already exists (use --force to replace it)";
}

} // namespace

OutputFile::OutputFile( const std::string &target, bool replace ) : m_target( target ), m_replace( replace )
{
    const std::string prefix = "cannot write " + Text::quoted( target ) + ": ";
    // USD reads such a name as a file inside a package, and writes
    // packages whole, never a file into one.
    if( ArIsPackageRelativePath( target ) )
    {
        throw Failure( prefix + "it names a file inside a package, which cannot be written on its own" );
    }
    std::error_code error;
    if( fs::is_directory( fs::status( target, error ) ) )
    {
        throw Failure( prefix + "it is a directory" );
    }
    if( fs::exists( fs::symlink_status( target, error ) ) && !replace )
    {
        throw Failure( prefix + existsText() );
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
    const std::string host = hostName();
    removeLeftovers( directory, host );

    // Absolute, so that the signal handler finds it whatever happens to the
    // working directory; made by mkdir, which fails rather than share a
    // name with anything already there. A file name too long to leave room
    // for the rest is shortened in the directory's name only.
    const fs::path base = fs::absolute( directory, error );
    const std::string name = path.filename().string();
    const std::string owner = g_marker + host + "-" + std::to_string( getpid() ) + "-";
    const std::size_t room = NAME_MAX - 1 - owner.size() - 3;
    const std::string shown = name.size() > room ? name.substr( 0, room ) : name;
    for( unsigned attempt = 0;; ++attempt )
    {
        const fs::path candidate = base / ( "." + shown + owner + std::to_string( attempt ) );
        if( mkdir( candidate.c_str(), 0700 ) == 0 )
        {
            m_directory = candidate.string();
            break;
        }
        if( errno != EEXIST || attempt == 999 )
        {
            throw Failure( prefix + "cannot make a temporary directory beside it: " + std::strerror( errno ) );
        }
    }
    // Held until the run ends, by the system when the process dies: file
    // systems without locks leave the process id alone to tell.
    m_lock = open( m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    if( m_lock >= 0 )
    {
        flock( m_lock, LOCK_EX | LOCK_NB );
    }
    try
    {
        m_registration = Interrupts::hold( m_directory );
    }
    catch( const std::exception &e )
    {
        fs::remove( m_directory, error );
        if( m_lock >= 0 )
        {
            close( m_lock );
        }
        throw Failure( prefix + e.what() );
    }
    m_temporary = ( fs::path( m_directory ) / name ).string();
}

OutputFile::~OutputFile()
{
    std::error_code error;
    std::filesystem::remove_all( m_directory, error );
    Interrupts::release( m_registration );
    if( m_lock >= 0 )
    {
        close( m_lock );
    }
}

void OutputFile::commit()
{
    const std::string prefix = "cannot write " + Text::quoted( m_target ) + ": ";
    struct stat written;
    if( lstat( m_temporary.c_str(), &written ) != 0 || !S_ISREG( written.st_mode ) )
    {
        throw Failure( prefix + "the writer made no file" );
    }
    if( !m_replace )
    {
        const int error = moveWithoutReplacing( m_temporary, m_target );
        if( error == EEXIST )
        {
            throw Failure( prefix + existsText() );
        }
        if( error )
        {
            throw Failure( prefix + std::strerror( error ) );
        }
        return;
    }
    // The file replaced gives the new one its permissions (setuid and the
    // like aside) and, when this user may give it, its group, as USD's own
    // tools keep them: replacing a private file must not make it readable
    // by everyone. The group goes first, since changing it can clear mode
    // bits.
    struct stat replaced;
    if( stat( m_target.c_str(), &replaced ) == 0 && S_ISREG( replaced.st_mode ) )
    {
        if( replaced.st_gid != written.st_gid )
        {
            // Refused unless this user belongs to the group: the new file
            // then keeps the user's own.
            [[maybe_unused]] const int regrouped =
                chown( m_temporary.c_str(), static_cast<uid_t>( -1 ), replaced.st_gid );
        }
        if( chmod( m_temporary.c_str(), replaced.st_mode & ( S_IRWXU | S_IRWXG | S_IRWXO ) ) != 0 )
        {
            throw Failure( prefix +
                           "cannot give it the permissions of the file it replaces: " + std::strerror( errno ) );
        }
    }
    if( std::rename( m_temporary.c_str(), m_target.c_str() ) != 0 )
    {
        throw Failure( prefix + std::strerror( errno ) );
    }
}
