// Writes the seed corpus of a scene-cache fuzz target: an empty scene, a
// scene with every kind of value, the file links resolve to, a scene of
// links into it (plain and time-remapped), links to a missing file and to
// the file itself, and a root linking to its own file.
//   MakeSceneCacheCorpus OUTPUT_DIRECTORY [INPUT_NAME]
// INPUT_NAME is the name the target gives its input, which the links to the
// file itself name: "input.lscc" (the scenecache target, which reads its
// input through links) unless given ("input.scc" for scenecachestage).

#include "FuzzSceneCacheSamples.h"

#include <cstdio>
#include <string>

#include <unistd.h>

using namespace FuzzSceneCacheSamples;

int main( int argc, char **argv )
{
    if( argc != 2 && argc != 3 )
    {
        std::fprintf( stderr, "usage: MakeSceneCacheCorpus OUTPUT_DIRECTORY [INPUT_NAME]\n" );
        return 1;
    }
    const std::string inputName = argc == 3 ? argv[2] : "input.lscc";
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
    writeBrokenLinks( "brokenlinks.scc", inputName );
    writeSelfLinkedRoot( "selflinkedroot.lscc", inputName );
    return 0;
}
