#include "TamrelScene/SharedSceneInterfaces.h"

#include "Tamrel/Exception.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TamrelScene
{

namespace
{

// One per file name. A file is opened outside the cache's lock, so that
// other files can be fetched meanwhile, by the first thread that asks for
// it; later requests wait for that thread instead of opening it again.
//
// Opening a file can ask for others (a linked scene cache opens the files
// its root links to), so a thread may wait for a file while it is opening
// another. Two threads opening two files whose roots link to each other
// would then wait for each other forever, as would one thread asking again
// for a file it is still opening. The cache keeps, for every thread that
// waits, the entry it waits for, and for every entry being opened, the
// thread opening it: before a thread waits, it follows that chain from the
// entry it wants, and when the chain comes back to itself it raises an
// error instead of waiting. Since the chain is read and the wait recorded
// under one lock, the thread that would close a cycle always sees the rest
// of it.
// What a failed attempt threw.
struct Failure
{
    enum Kind
    {
        None,
        IO,
        InvalidArgument,
        Other,
    };
    Kind kind = None;
    std::string text;

    [[noreturn]] void raise() const
    {
        switch( kind )
        {
        case InvalidArgument:
            throw Tamrel::InvalidArgumentException( text );
        case Other:
            throw Tamrel::Exception( text );
        default:
            throw Tamrel::IOException( text );
        }
    }
};

// What a file was when its scene was opened: a file rewritten since (even in
// place, even within the same second) differs in one of these, and its
// scene is stale.
struct FileVersion
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    static FileVersion of( const std::string &fileName )
    {
        FileVersion v;
        struct stat st;
        if( ::stat( fileName.c_str(), &st ) == 0 )
        {
            v.exists = true;
            v.device = st.st_dev;
            v.inode = st.st_ino;
            v.size = st.st_size;
            v.modifiedSeconds = static_cast<std::int64_t>( st.st_mtim.tv_sec );
            v.modifiedNanoseconds = st.st_mtim.tv_nsec;
        }
        return v;
    }

    bool operator==( const FileVersion &other ) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
    }
};

struct Entry
{
    ConstSceneInterfacePtr scene;
    // The file as it was when `scene` was opened, or is being opened.
    FileVersion version;
    bool opening = false;
    std::thread::id opener;
    // The failure of the last attempt, for those that waited for it: each
    // gets an exception of its own, of the same class and text, rather than
    // a share of the opener's, which threads would then use and free at
    // once.
    Failure failure;
    // Counts the attempts, so that a waiter knows that the one it waited for
    // is over even when another has started since.
    unsigned attempt = 0;
};

struct Cache
{
    std::mutex mutex;
    std::condition_variable opened;
    std::map<std::string, std::shared_ptr<Entry>> entries;
    // What each waiting thread waits for.
    std::map<std::thread::id, std::pair<std::string, const Entry *>> waiting;
};

Cache &cache()
{
    static Cache g_cache;
    return g_cache;
}

// The caller holds the cache's lock. Throws when waiting for `entry` (of
// `fileName`) would wait, directly or through other threads, for this
// thread itself.
void refuseCycle( const Cache &c, const std::string &fileName, const Entry &entry )
{
    const std::thread::id self = std::this_thread::get_id();
    // "a" is being opened on another thread that waits for "b", which ...
    std::string chain = "\"" + fileName + "\"";
    const Entry *e = &entry;
    // Every thread appears at most once in a chain that does not come back
    // to this one, which bounds the walk even if the records were wrong.
    for( std::size_t step = 0; step <= c.waiting.size(); ++step )
    {
        if( e->opener == self )
        {
            throw Tamrel::IOException( boost::format( "SharedSceneInterfaces: %1% is being opened on this thread; "
                                                      "waiting for it would never end (do the links of the files "
                                                      "lead back to each other?)" ) %
                                       chain );
        }
        const auto w = c.waiting.find( e->opener );
        if( w == c.waiting.end() )
        {
            return;
        }
        chain += " is being opened on another thread that waits for \"" + w->second.first + "\", which";
        e = w->second.second;
    }
}

} // namespace

namespace SharedSceneInterfaces
{

ConstSceneInterfacePtr get( const std::string &fileName )
{
    // Looked at before the lock: a file system call need not hold up the
    // other requests.
    const FileVersion version = FileVersion::of( fileName );
    Cache &c = cache();
    std::unique_lock<std::mutex> lock( c.mutex );
    std::shared_ptr<Entry> &slot = c.entries[fileName];
    // A scene of the file as it was before it was rewritten (or removed) is
    // not handed out: the next holder opens the file as it is now, and the
    // holders of the old scene keep it. A file that does not exist is opened
    // (and fails) every time.
    if( !slot || ( slot->scene && ( !version.exists || !( slot->version == version ) ) ) )
    {
        slot = std::make_shared<Entry>();
    }
    // Held here: `erase` and `clear` may drop the map's entry meanwhile.
    const std::shared_ptr<Entry> entry = slot;
    if( entry->scene )
    {
        return entry->scene;
    }

    if( entry->opening )
    {
        refuseCycle( c, fileName, *entry );
        const std::thread::id self = std::this_thread::get_id();
        const unsigned attempt = entry->attempt;
        c.waiting[self] = { fileName, entry.get() };
        c.opened.wait( lock, [&] { return entry->attempt != attempt; } );
        c.waiting.erase( self );
        // The attempt waited for either opened the scene or failed.
        if( !entry->scene )
        {
            entry->failure.raise();
        }
        return entry->scene;
    }

    entry->opening = true;
    entry->opener = std::this_thread::get_id();
    entry->version = version;
    entry->failure = Failure();
    ConstSceneInterfacePtr scene;
    std::exception_ptr thrown;
    Failure failure;
    lock.unlock();
    try
    {
        scene = SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
    }
    catch( const Tamrel::IOException &e )
    {
        thrown = std::current_exception();
        failure = { Failure::IO, e.what() };
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        thrown = std::current_exception();
        failure = { Failure::InvalidArgument, e.what() };
    }
    catch( const std::exception &e )
    {
        thrown = std::current_exception();
        failure = { Failure::Other, e.what() };
    }
    catch( ... )
    {
        thrown = std::current_exception();
        failure = { Failure::Other, "SharedSceneInterfaces: \"" + fileName + "\" failed to open" };
    }
    lock.lock();
    entry->opening = false;
    entry->opener = std::thread::id();
    ++entry->attempt;
    if( thrown )
    {
        // Not remembered: the next request tries again.
        entry->failure = failure;
        const auto it = c.entries.find( fileName );
        if( it != c.entries.end() && it->second == entry )
        {
            c.entries.erase( it );
        }
    }
    else
    {
        entry->scene = scene;
    }
    c.opened.notify_all();
    lock.unlock();
    if( thrown )
    {
        std::rethrow_exception( thrown );
    }
    return scene;
}

void erase( const std::string &fileName )
{
    Cache &c = cache();
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock( c.mutex );
        const auto it = c.entries.find( fileName );
        if( it == c.entries.end() )
        {
            return;
        }
        entry = std::move( it->second );
        c.entries.erase( it );
    }
    // The scene is released here, outside the lock.
}

void clear()
{
    Cache &c = cache();
    std::map<std::string, std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock( c.mutex );
        entries.swap( c.entries );
    }
    // The scenes are released here, outside the lock.
}

std::size_t numScenes()
{
    Cache &c = cache();
    std::lock_guard<std::mutex> lock( c.mutex );
    std::size_t n = 0;
    for( const auto &e : c.entries )
    {
        // An entry whose file is being opened holds no scene yet.
        n += e.second->scene ? 1 : 0;
    }
    return n;
}

} // namespace SharedSceneInterfaces

} // namespace TamrelScene
