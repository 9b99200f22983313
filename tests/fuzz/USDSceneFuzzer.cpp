// Feeds arbitrary bytes to USD as a text file (".usda") and reads all of it
// through the library's scene interface, as FuzzSceneWalk.h walks a scene:
// hierarchy, transforms, bounds, attributes, tags, sets, objects with their
// primitive variables and every hash. A USD scene does not list sample
// times per quantity, so every location is read at the times the file
// holds samples at (converted to seconds), between them and either side.
//
// Whatever the bytes, USD may refuse the file; the scene may then raise a
// host exception, and so may a read of something the file holds in a form
// the scene cannot use. Nothing may crash, hang, leak or read out of bounds,
// and the interface's own promises hold (children found by name, paths that
// add up, equal hashes for equal questions).

#include "FuzzSceneWalk.h"
#include "FuzzTempFile.h"
#include "FuzzUsdQuiet.h"
#include "ProgramExit.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/IndexedIO.h"

#include <pxr/base/tf/errorMark.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

// Enough distinct times to reach every sample of small files, few enough
// that a file of many samples is still read quickly.
const std::size_t g_maxTimes = 16;

// The times, in seconds, worth reading the scene at.
std::vector<double> sceneTimes( const UsdStageRefPtr &stage )
{
    std::set<double> codes;
    for( const UsdPrim &prim : stage->Traverse( UsdTraverseInstanceProxies( UsdPrimAllPrimsPredicate ) ) )
    {
        for( const UsdAttribute &attribute : prim.GetAttributes() )
        {
            std::vector<double> samples;
            attribute.GetTimeSamples( &samples );
            for( double t : samples )
            {
                if( codes.size() >= g_maxTimes )
                {
                    break;
                }
                codes.insert( t );
            }
        }
    }
    double perSecond = stage->GetTimeCodesPerSecond();
    if( !std::isfinite( perSecond ) || perSecond == 0.0 )
    {
        perSecond = 24.0;
    }
    std::vector<double> seconds;
    for( double code : codes )
    {
        seconds.push_back( code / perSecond );
    }
    return FuzzSceneWalk::probeTimes( seconds );
}

} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
    TamrelTest::startDetachedWork();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size )
{
    FuzzUsdQuiet::install();
    static FuzzTempFile g_input( "input.usda" );
    g_input.write( data, size );

    {
        TfErrorMark errors;
        FuzzSceneWalk::Options options;
        // A file opened for reading collects tags written to it rather than
        // refusing them; nothing is written to it here.
        options.writesRaise = false;
        options.anyHostException = true;
        // The root lists every tag name of the file as its descendants' tags,
        // the computed camera and point-instancer sets among them.
        options.rootListsAllTags = true;
        // The stage stays open while the scene reads, so the scene's own open
        // finds its layer already loaded.
        const UsdStageRefPtr stage = UsdStage::Open( g_input.path(), UsdStage::LoadAll );
        if( stage )
        {
            options.times = sceneTimes( stage );
        }
        FuzzSceneWalk::walkScene( options,
                                  [] {
                                      return TamrelScene::ConstSceneInterfacePtr(
                                          new TamrelUSD::USDScene( g_input.path(), Tamrel::IndexedIO::Read ) );
                                  } );
        errors.Clear();
    }
    // USD frees the stage and its layers on detached tasks; they are done
    // before libFuzzer looks for leaks, which it would otherwise find in the
    // tasks still queued.
    TamrelTest::finishDetachedWork();
    return 0;
}
