#ifndef TAMRELSCENE_MESHALGO_H
#define TAMRELSCENE_MESHALGO_H

#include "Tamrel/Canceller.h"

#include "TamrelScene/MeshPrimitive.h"

namespace TamrelScene
{

namespace MeshAlgo
{

/// Reverses the winding of every face, turning the mesh inside out: a face
/// (v0, v1, ..., vn-1) becomes (v0, vn-1, ..., v1). The first corner of each
/// face stays first, so anything keyed on a face's first corner (such as
/// the start of a quad's parameterisation) is kept. Every FaceVarying
/// variable is reordered to match: through its indices when it has them
/// (the data is left alone), else by moving its values. Other variables,
/// creases and corners refer to vertices or faces, which keep their
/// numbers.
///
/// Checks `canceller` while it works (raising `Tamrel::Cancelled`); the mesh
/// is only changed once everything has been computed, so a cancelled or
/// failed call leaves it as it was. A FaceVarying variable of the wrong size
/// (damaged, or holding several values per corner) cannot follow the
/// faces: it is removed from the mesh with a warning, and the rest of the
/// mesh reversed. Applying it twice restores the mesh.
void reverseWinding( MeshPrimitive *mesh, const Tamrel::Canceller *canceller = nullptr );

} // namespace MeshAlgo

} // namespace TamrelScene

#endif // TAMRELSCENE_MESHALGO_H
