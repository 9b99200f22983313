// Writes the seed corpus of the scenecache fuzz target: an empty scene, a
// scene with every kind of value, the file links resolve to, a scene of
// links into it (plain and time-remapped), links to a missing file and to
// the file itself, and a root linking to its own file.
//   MakeSceneCacheCorpus OUTPUT_DIRECTORY

#include "FuzzSceneCacheSamples.h"

#include <cstdio>

#include <unistd.h>

using namespace FuzzSceneCacheSamples;

int main( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::fprintf( stderr, "usage: MakeSceneCacheCorpus OUTPUT_DIRECTORY\n" );
        return 1;
    }
    // Links are written with the relative names the fuzz target resolves in
    // its own directory.
    if( ::chdir( argv[1] ) != 0 )
    {
        std::perror( argv[1] );
        return 1;
    }
    SceneCachePtr( new SceneCache( "empty.scc", IndexedIO::Write ) );
    writeLinkTarget( linkTargetName() );
    writeFullScene( "full.scc" );
    writeLinkingScene( "linking.lscc" );
    // The target reads its input through links as "input.lscc".
    writeBrokenLinks( "brokenlinks.scc", "input.lscc" );
    writeSelfLinkedRoot( "selflinkedroot.lscc", "input.lscc" );
    return 0;
}
