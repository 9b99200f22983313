#include "TamrelUSD/ObjectAlgo.h"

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

std::map<Tamrel::TypeId, WriterFunction> &writers()
{
    static std::map<Tamrel::TypeId, WriterFunction> g_writers;
    return g_writers;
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
    writers()[typeId] = writer;
}

Tamrel::ObjectPtr TamrelUSD::ObjectAlgo::readObject( const UsdPrim &prim, UsdTimeCode time,
                                                     const Tamrel::Canceller *canceller )
{
    const ReaderFunctions *functions = findReader( prim );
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
    // No object has no type, and so no writer.
    if( !object )
    {
        return false;
    }
    const auto &registry = writers();
    const auto it = registry.find( object->typeId() );
    return it != registry.end() && it->second( object, stage, path, time );
}
