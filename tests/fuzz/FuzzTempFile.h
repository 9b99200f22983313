#ifndef TAMREL_FUZZTEMPFILE_H
#define TAMREL_FUZZTEMPFILE_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// A file in a private directory of this process, rewritten for each input.
// The directory is on /dev/shm when there is one, since fuzzing writes and
// syncs files many thousands of times a second; TAMREL_FUZZ_TMPDIR chooses
// another place.
class FuzzTempFile
{
  public:
    explicit FuzzTempFile( const char *name )
    {
        static const std::string g_dir = makeDirectory();
        m_path = g_dir + "/" + name;
    }

    ~FuzzTempFile() { ::unlink( m_path.c_str() ); }

    FuzzTempFile( const FuzzTempFile & ) = delete;
    FuzzTempFile &operator=( const FuzzTempFile & ) = delete;

    const std::string &path() const { return m_path; }

    void write( const std::uint8_t *data, std::size_t size ) const
    {
        const int fd = ::open( m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600 );
        if( fd < 0 )
        {
            std::abort();
        }
        for( std::size_t done = 0; done < size; )
        {
            const ssize_t n = ::write( fd, data + done, size - done );
            if( n <= 0 )
            {
                std::abort();
            }
            done += static_cast<std::size_t>( n );
        }
        ::close( fd );
    }

  private:
    static std::string makeDirectory()
    {
        std::string base;
        if( const char *dir = std::getenv( "TAMREL_FUZZ_TMPDIR" ) )
        {
            base = dir;
        }
        else if( ::access( "/dev/shm", W_OK ) == 0 )
        {
            base = "/dev/shm";
        }
        else if( const char *tmp = std::getenv( "TMPDIR" ) )
        {
            base = tmp;
        }
        else
        {
            base = "/tmp";
        }
        std::string pattern = base + "/tamrel-fuzz-XXXXXX";
        if( !::mkdtemp( &pattern[0] ) )
        {
            std::abort();
        }
        static std::string g_made;
        g_made = pattern;
        std::atexit( [] { ::rmdir( g_made.c_str() ); } );
        return pattern;
    }

    std::string m_path;
};

#endif // TAMREL_FUZZTEMPFILE_H
