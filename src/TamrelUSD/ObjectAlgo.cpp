/*
 * Keeps two process-wide registries, readers keyed by prim type name and writers keyed by host
 * type id, and sends each read, query or write to the function found there. Converters fill the
 * maps through the register functions, and lookups return pointers into them. The maps are not
 * locked, so registration must not run alongside a lookup on another thread. Writing takes either
 * a stage or a layer, and the form of the registered writer decides whether a layer needs a stage
 * opened on it.
 */
#include "TamrelUSD/ObjectAlgo.h"

#include "TamrelUSD/AuthoringAlgo.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/stage.h>

#include <map>
#include <utility>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD::ObjectAlgo;

namespace
{

struct ReaderFunctions
{
    ReaderFunction reader;
    MightBeTimeVaryingFunction mightBeTimeVarying;
};

// Constructed on first use, so that converters registering from their own
// static initialisation find the map whatever order files initialise in.
std::map<TfToken, ReaderFunctions> &readers()
{
    static std::map<TfToken, ReaderFunctions> g_readers;
    return g_readers;
}

// One writer per type id, of one form or the other.
struct WriterFunctions
{
    // The register functions set one of these and leave the other empty; writeObject tests
    // sdfWriter first and otherwise calls stageWriter.
    WriterFunction stageWriter;
    SdfWriterFunction sdfWriter;
};

std::map<Tamrel::TypeId, WriterFunctions> &writers()
{
    static std::map<Tamrel::TypeId, WriterFunctions> g_writers;
    return g_writers;
}

const WriterFunctions *findWriter( const Tamrel::Object *object )
{
    // No object has no type, and so no writer.
    if( !object )
    {
        return nullptr;
    }
    const auto &registry = writers();
    // The match is on the exact type id: a derived type does not find its base's writer.
    const auto it = registry.find( object->typeId() );
    return it == registry.end() ? nullptr : &it->second;
}

bool writeWithSdf( const WriterFunctions &functions, const Tamrel::Object *object,
                   const TamrelUSD::AuthoringAlgo::PrimTarget &target, UsdTimeCode time )
{
    // One block for the whole object: a stage recomposes once, when it
    // closes.
    const SdfChangeBlock block;
    // The block is still open while the writer runs, so the writer must author through Sdf and not
    // expect a stage to show its edits yet.
    return functions.sdfWriter( object, target, time );
}

const ReaderFunctions *findReader( const UsdPrim &prim )
{
    const auto &registry = readers();
    const auto it = registry.find( prim.GetTypeName() );
    return it == registry.end() ? nullptr : &it->second;
}

} // namespace

void TamrelUSD::ObjectAlgo::registerReader( const TfToken &schemaTypeName, const ReaderFunction &reader,
                                            const MightBeTimeVaryingFunction &mightBeTimeVarying )
{
    readers()[schemaTypeName] = ReaderFunctions{ reader, mightBeTimeVarying };
}

void TamrelUSD::ObjectAlgo::registerWriter( Tamrel::TypeId typeId, const WriterFunction &writer )
{
    // Replaces the whole entry, so registering a type again in either form drops its earlier
    // writer.
    writers()[typeId] = WriterFunctions{ writer, SdfWriterFunction() };
}

void TamrelUSD::ObjectAlgo::registerSdfWriter( Tamrel::TypeId typeId, const SdfWriterFunction &writer )
{
    writers()[typeId] = WriterFunctions{ WriterFunction(), writer };
}

Tamrel::ObjectPtr TamrelUSD::ObjectAlgo::readObject( const UsdPrim &prim, UsdTimeCode time,
                                                     const Tamrel::Canceller *canceller )
{
    const ReaderFunctions *functions = findReader( prim );
    // Null can also come from the reader itself, as when readMesh refuses damaged topology, so
    // canReadObject being true does not promise an object.
    return functions ? functions->reader( prim, time, canceller ) : nullptr;
}

bool TamrelUSD::ObjectAlgo::canReadObject( const UsdPrim &prim )
{
    return findReader( prim ) != nullptr;
}

bool TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( const UsdPrim &prim )
{
    const ReaderFunctions *functions = findReader( prim );
    return functions && functions->mightBeTimeVarying( prim );
}

bool TamrelUSD::ObjectAlgo::writeObject( const Tamrel::Object *object, const TfWeakPtr<UsdStage> &stage,
                                         const SdfPath &path, UsdTimeCode time )
{
    const WriterFunctions *functions = findWriter( object );
    if( !functions )
    {
        return false;
    }
    if( functions->sdfWriter )
    {
        return writeWithSdf( *functions, object, AuthoringAlgo::PrimTarget( stage, path ), time );
    }
    return functions->stageWriter( object, stage, path, time );
}

bool TamrelUSD::ObjectAlgo::writeObject( const Tamrel::Object *object, const SdfLayerHandle &layer, const SdfPath &path,
                                         UsdTimeCode time )
{
    const WriterFunctions *functions = findWriter( object );
    if( !functions )
    {
        return false;
    }
    if( functions->sdfWriter )
    {
        return writeWithSdf( *functions, object, AuthoringAlgo::PrimTarget( layer, path ), time );
    }
    if( !layer )
    {
        TF_CODING_ERROR( "Invalid layer" );
        return false;
    }
    // The Usd API needs a stage: one on the layer, for this object only.
    const UsdStageRefPtr stage = UsdStage::Open( layer, UsdStage::LoadAll );
    // The writer's edits outlive this temporary stage because a new stage's edit target is its
    // root layer, the one passed in. A failed open gives false.
    return stage && functions->stageWriter( object, stage, path, time );
}
