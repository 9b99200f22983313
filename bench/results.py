#!/usr/bin/env python3
"""Turns a Google Benchmark JSON report into bench/RESULTS.md.

A benchmark named <target>/<case>/paired runs the sides of a comparison by
turns in every iteration and reports each side's time per iteration (ms) as
the counters "ours" and "reference", and for some cases "bound": the
reference plus the least work that our side cannot avoid (see the notes).
Benchmarks named <target>/<case>/ours and <target>/<case>/reference (the
memory figures) are the two sides of a pair measured apart. For each pair the ratio of the medians (ours
divided by the reference) is computed; a target's row shows its worst case.
A benchmark that reports the counter "bytes" is a memory figure, shown in
MB; all others are times. Lower is better everywhere.

The environment is described by variables that script/bench sets:
TAMRELUSD_BENCH_REPETITIONS, TAMRELUSD_BENCH_USD, TAMRELUSD_BENCH_COMPILER,
TAMRELUSD_BENCH_FLAGS, TAMRELUSD_BENCH_LOAD_BEFORE,
TAMRELUSD_BENCH_LOAD_AFTER and TAMRELUSD_BENCH_OTHERS (a file of "top"
samples taken during the run, one process a line: "%CPU command").
"""
import collections
import json
import os
import re
import sys

SUFFIX = re.compile(r"^(real_time|manual_time|process_time|iterations:\d+|repeats:\d+|threads:\d+|min_time:.*|"
                    r"min_warmup_time:.*)$")

# Targets, their limits, what they compare and what ours is divided by: the
# reference, or the bound (the reference plus the least work our side
# cannot avoid).
TARGETS = [
    ("arrays", 1.15, "DataAlgo fromUSD/toUSD of 10M-element float, int and float3 arrays vs a plain byte copy",
     "reference"),
    ("meshRead", 1.1, "reading a 1M-face mesh through USDScene::readObject vs raw USD reads plus a fresh copy of "
     "every array, all held at once (the bound)", "bound"),
    ("meshWrite", 1.1, "writing that mesh through USDScene vs raw USD authoring of fresh copies of the arrays "
     "(the bound)", "bound"),
    ("sceneCacheMeshRead", 1.5, "reading that mesh from a scene cache vs from .usdc", "reference"),
    ("sceneCacheStage", 1.5, "UsdStage::Open, traverse, local transforms and mesh points of a 110,000-location "
     "scene cache vs the .usdc USD exports from its layer", "reference"),
    ("sceneCacheStageMemory", 1.5, "peak resident set of that walk of the scene cache vs of the .usdc", "reference"),
    ("sceneCacheThreads", 1.0, "speedup of 16 threads over one reading random (attribute, time) pairs of one "
     "shared stage of an animated scene cache vs the same speedup on its .usdc (higher is better)", "reference"),
    ("tags", 1.0, "readTags at every location vs walking the locations", "reference"),
    ("threads", 1.0, "our scaling (n-thread time x n over one-thread time) reading 1,000 meshes vs raw USD's "
     "scaling doing the same reads and copies", "reference"),
    ("memory", 1.75, "peak memory reading the 1M-face mesh over its array bytes", "reference"),
    ("sceneWrite", 2.0, "USDScene writing a 110,000-location scene vs the same prims authored through Sdf in one "
     "change block and saved", "reference"),
    ("sceneWriteLinear", 1.3, "USDScene's writing time per 1,000 locations at 110,000 vs at 11,000 locations",
     "reference"),
    ("sceneWalk", 1.3, "walking every location of that scene through USDScene vs UsdPrimRange with the raw "
     "queries", "reference"),
    ("convertTime", 1.2, "wall time of tamrel-usd convert of that scene, still and moving, vs USD's own Sdf "
     "authoring and save of the same prims (as .usda for a .usda output, else as .usdc)", "reference"),
    ("convertLinear", 1.3, "tamrel-usd convert's time per 1,000 locations at 110,000 vs at 11,000 locations",
     "reference"),
    ("convertMemory/usdcToScc", 2.0, "peak resident set of tamrel-usd convert of that scene to a scene cache vs "
     "the raw walk's peak", "reference"),
    ("convertMemory/sccToUsdc", 1.2, "peak resident set of tamrel-usd convert of that scene to .usdc vs USD's "
     "own writer's peak (Sdf authoring and save)", "reference"),
]

# Targets whose sides are not times but dimensionless figures (scalings).
DIMENSIONLESS = {"threads"}

# What each target measures, so that a reader can tell a real margin from a
# benchmark that measures too little. Shown under the table.
NOTES = {
    "arrays": (
        "Both sides allocate fresh memory for 10 million elements and fill it with one pass; most of that "
        "time is the kernel providing and clearing new pages. On this virtual machine the cost of those "
        "pages changes from minute to minute (the same 40 MB copy takes 11 ms or 55 ms), which is why the "
        "two sides run by turns within every iteration: run apart, they had ratios of 0.17 to 4.6 for the "
        "same code. Our conversions are one range construction into the new array, so ratios near 1.0 "
        "are what the code should give, not a benchmark that measures too little."
    ),
    "meshRead": (
        "Each side opens the .usdc, reads the six arrays (10.4 M elements, 104 MB), passes once over what it "
        "got and closes the file. USD hands the float arrays of a .usdc over as views of the memory-mapped "
        "file, without copying; the raw side only decompresses the three integer arrays. The host keeps "
        "its values in arrays of its own, so our side must copy every array once into fresh memory. The "
        "bound is the raw reading plus one plain copy of every array into fresh memory, all six copies held "
        "at once as a mesh holds them (copies freed one by one would let the allocator hand the same pages "
        "round and understate the least cost), passed over once all are made, as the other sides pass over "
        "their arrays (a pass right after each copy finds it still in the cache): the least any reader "
        "that hands over arrays of its own can do, and what ours is measured against. On this machine fresh pages cost about as much as the whole "
        "raw reading, so the bound itself is 1.4 to 2 times the raw reading, by how fast the kernel "
        "provides pages; where the process reuses pages it freed before (as one reading mesh after mesh "
        "does), the bound falls to about 1.3 times the raw reading and the checks of our side count for "
        "more. The host's mesh keeps the topology arrays the reader hands over instead of copying them, and "
        "checks them with vectorised reductions, in parallel blocks for arrays of half a million elements "
        "or more, as the range of the texture indices is checked (these checks, which the bound does not "
        "make, were a tenth of the bound on one thread; a pass over millions of ids is bound by memory, "
        "which one core cannot draw on alone); whether the faces index the points is then one "
        "comparison of the largest id it found (what UsdGeomMesh::ValidateTopology checks, with no second "
        "pass over the ids). Vectors of Imath types are filled by one block copy (their declared copy "
        "constructors made the range construction copy element by element). (The raw side is done with USD's arrays before "
        "its stage closes: USD copies every page of arrays still held when a .usdc closes, which made the "
        "raw side pay a copy that ours does not, and ours look twice as fast as raw USD.)"
    ),
    "meshWrite": (
        "Each side creates a new .usdc, authors the same attributes (as defaults: ours writes a value given "
        "at one time only as a default, and the files are the same) and saves. The raw side authors "
        "VtArrays it already has, which USD keeps without copying; our side must first turn the host's "
        "arrays into VtArrays, one copy of 104 MB into fresh memory (the host's arrays can be changed in "
        "place by their owner after the write, so USD cannot be handed views of them). The bound, which "
        "ours is measured against, is the raw authoring of fresh copies of the arrays, all held at once. "
        "USDScene makes the layer under a temporary name next to the file, saves it there and renames it "
        "to the file's name when complete, so that a failed write keeps any old file; saving where the "
        "layer was made costs no copy of its data. The last iteration's files are removed before each "
        "side runs, outside its time: replacing a file costs what the file system makes it cost, not the "
        "writing. On ext4, renaming a complete file over an old one starts writing it out at once (ext4's "
        "guard against empty files after a crash; 37 to 47 ms for this file when measured), while USD's "
        "own CreateNew puts an empty file in place of the old one first (8 ms) and leaves the data to be "
        "written out later; in the runs that wrote over the last iteration's files, ours was 1.05 to 1.36 "
        "times the bound. (Exporting "
        "the layer to the temporary file at close instead, as an earlier version did, copied the layer's "
        "data first and put ours at 1.43 times the bound.)"
    ),
    "sceneCacheMeshRead": (
        "The same mesh and the same reading through the host's scene interface, from the host's own scene "
        "cache and from the .usdc; each side opens and closes its file. The scene cache stores the host's "
        "arrays as they are, so reading it is one read per array straight into the host's arrays, while "
        "the .usdc reading decompresses the integer arrays and copies every array out of USD's. That is "
        "why the scene cache is the faster of the two, and the ratio well under its limit."
    ),
    "sceneCacheStage": (
        "The production scene (10,000 groups of 10 cubes, the groups moving through 24 frames; 110,000 "
        "locations) written through the host's scene cache, and the .usdc that USD exports from the layer "
        "our format presents of it, so that both files hold the same prims, properties and values. Each "
        "side opens the stage, visits every prim with UsdPrimRange, reads its local transform and each "
        "mesh's face counts, face indices and points at frame 1, and closes the stage; the host's shared "
        "scenes are forgotten before every opening, so the scene cache is opened afresh as the .usdc is."
    ),
    "sceneCacheStageMemory": (
        "The same walk of either file, each in a process of its own that does nothing else (started by a "
        "small runner, as for convertMemory): its peak resident set as the kernel accounts it."
    ),
    "sceneCacheThreads": (
        "An animated scene cache (10 groups of 100 meshes of 25 points with normals and texture "
        "coordinates, points and group transforms changing at each of 24 frames) and the .usdc USD "
        "exports from its layer, each opened once as a stage shared by every thread. 48,000 random pairs "
        "of an attribute with values and a time (half of them whole frames, half between frames) are read "
        "with UsdAttribute::Get by one thread and by 16 threads, thread k taking every 16th pair from k, "
        "after one reading of every pair on each side; the four runs go by turns in every iteration. "
        "The figures are the speedups of 16 threads over one (one thread's time over 16 threads' time, "
        "summed over the iterations), and the ratio is the .usdc's speedup over ours: under 1.0 when the "
        "scene cache scales at least as well as the .usdc."
    ),
    "tags": (
        "'ours' reads the tags (with the filter of the case) of all 100,000 locations of a file kept open, "
        "through location objects made before the timing, after every tag was asked for once; 'reference' "
        "walks to the same locations with childNames and child alone. Each location has 12 tag names to "
        "test (the 10 tags and the two sets of cameras and point instancers). The first reading of tags "
        "turns every tag's set into bits per prim path (a location's own tags, the tags beneath it and its "
        "ancestors' tags, in an open-addressing map), so a location's tags are one lookup of its prim path "
        "(a location without tags of its own or beneath it looks up its nearest ancestor that has some), "
        "with no host path made, no lock taken and no name compared. The walk of the reference is itself "
        "quick: a location remembers the children it listed, so child is found without asking the stage. "
        "The walk that reads the tags on its way, over the walk "
        "alone, is under 'Other measurements' (tagsWithWalk)."
    ),
    "threads": (
        "1,000 meshes of 1,024 faces each (about 100 kB of arrays apiece) read from one open file by n "
        "threads taking the next mesh in turn, each through location objects of its own, and by one "
        "thread; and the same meshes read with raw USD (the Gets of the topology, points, normals and "
        "texture coordinates, and a fresh copy of every array, as the host's reader makes) by n threads "
        "and by one; the four by turns within every iteration. A side's scaling is n times its n-thread "
        "wall time over its one-thread time (1.0 is perfect scaling): 'ours' is our scaling, "
        "'reference' raw USD's, so the ratio is how much worse than USD itself ours scales, measured at "
        "the same moments. Scaling is bounded by the machine as well as by the code (every mesh read "
        "moves its arrays through memory, the machine is shared), and that falls on both sides alike."
    ),
    "memory": (
        "A fresh process opens the .usdc through USDScene and then reads the mesh; 'ours' is the growth of "
        "its resident set from just before the reading to the peak during it (the kernel's high-water "
        "mark, reset before the reading), 'reference' the bytes of the arrays read. The growth counts "
        "the pages of the memory-mapped file that the reading brings in (shown as 'mapped'; they belong "
        "to the stage's file, and USD reads them whoever asks), the host's arrays and the transient "
        "copies on the way; without the mapped pages the growth is shown as well. USD's topology arrays "
        "are let go as soon as the host has its own, before the primitive variables are read (holding "
        "them to the end, for the check against the points, cost 20 MB more)."
    ),
    "sceneWrite": (
        "The scene: 10,000 groups under the root, each with an xformOp:transform sampled at the 24 frames "
        "of a second, each holding 10 cubes (8 points, 6 faces; cube m of every group has its own size) "
        "placed by a transform sampled once: 110,000 locations. 'ours' writes it through the host's scene "
        "interface onto USDScene (createChild, writeTransform, writeObject) and lets the root go, which "
        "saves the file; 'reference' authors the same prims, attributes, types and values as USDScene "
        "writes them (prim and attribute specs, SdfLayer::SetTimeSample) in one SdfChangeBlock and saves. "
        "Each side is run once per format, the sides by turns (a write through today's USDScene takes "
        "minutes at this size, far beyond any noise); what ours wrote is walked afterwards and must hold "
        "every location."
    ),
    "sceneWriteLinear": (
        "The same writing through USDScene of the whole scene ('ours') and of a tenth of it, 1,000 groups "
        "('reference'), each reported as the time per 1,000 locations (the 'ms' of this target are "
        "milliseconds per 1,000 locations). 1.0 means the cost per location stays flat as the scene "
        "grows; USD recomposing a parent's children for every prim added under it makes it grow with the "
        "number of siblings."
    ),
    "sceneWalk": (
        "Each side opens the scene's .usdc (authored through Sdf), visits every location at the first "
        "frame and closes it: 'ours' through the host's scene interface on USDScene (childNames, child, "
        "readTransformAsMatrix, readObject, a pass over the mesh's arrays), 'reference' with UsdPrimRange, "
        "UsdGeomXformable::GetLocalTransformation and the Gets of every mesh's topology and points, with "
        "a pass over them. Both must visit all 110,001 locations. Three repetitions, sides by turns. "
        "Counted in instructions (callgrind, one USD worker thread, 11,000 locations, whole processes), ours "
        "takes 854 million and the reference 703 million (1.22; 922 million, 1.31, before a location "
        "remembered the children it listed, a prim's property names and clip sets were found in one pass "
        "over its sites, the points were read as USD's own readers read them and the empty crease and "
        "corner arrays of meshes were shared). Opening the stage (323 million) and the transform (the same "
        "USD call) cost both sides alike; the walk alone is 443 million against 292 million (1.52; the "
        "stage's closing, 30 million, left out of both), most of the difference being the mesh: the "
        "subdivision scheme's Get, listing the properties, the attributes the schema has and the prim "
        "has not, and building and freeing the host's mesh. The same USD calls miss the instruction "
        "cache about twice as often in our walk, whose code between them is larger (simulated: 22 "
        "million first-level instruction misses against 12 million)."
    ),
    "convertTime": (
        "The scene of sceneWrite, still (every value written once, at time 0) and moving (the groups "
        "moving and every mesh deforming over the 24 frames, each mesh written at every frame), converted "
        "by tamrel-usd convert as users run it, in a process of its own: from the .usdc authored through "
        "Sdf to .usda and to a scene cache, and from a scene cache written through the host to .usdc. The "
        "reference is USD's own fastest way to write that output: a process that authors the same prims "
        "through Sdf in one change block and saves them (as .usda for the .usda output, as .usdc for the "
        "others; a scene cache holds what a .usdc holds). Each side's last output is removed before it "
        "runs, outside its time; what ours wrote is walked afterwards and must hold every location. The "
        "conversion reads the locations ahead on the shared thread pool (as many threads as USD's limit "
        "allows) while one thread writes them in the order the output needs, in a window of at most 64 "
        "units a thread and 128 MB read; its output is the one a conversion on one thread writes."
    ),
    "convertLinear": (
        "tamrel-usd convert of the moving scene ('ours', 110,000 locations) and of a tenth of it "
        "('reference', 1,000 groups), each reported as the time per 1,000 locations (the 'ms' of this "
        "target are milliseconds per 1,000 locations); 1.0 means the cost per location stays flat as the "
        "scene grows. The small conversion's fixed costs (starting the program, loading USD) count for "
        "more per location than the big one's."
    ),
    "convertMemory/usdcToScc": (
        "The peak resident set (the kernel's account of the whole process) of tamrel-usd convert, run "
        "as users run it, from the scene's .usdc to a scene cache, against the peak of a process that "
        "opens the same .usdc with USD and walks it raw (the reference walk of sceneWalk): what USD itself "
        "needs to hold the scene. Every process is started by a small runner of its own, since Linux "
        "carries the peak of the process image an exec replaces over into the new one. The conversion's "
        "time is shown with it; its output is read back and must hold every location."
    ),
    "convertMemory/sccToUsdc": (
        "The same peak of tamrel-usd convert from a scene cache written through the host to a .usdc, "
        "against the peak of a process that authors the same scene through Sdf in one change block and "
        "saves it as .usdc (the reference of sceneWrite), USD's own fastest way to write it. A USD layer "
        "is built whole in memory before it is saved (the crate writer that would stream one is not "
        "USD's public API), so that peak is what any writer of the .usdc holds, before it reads "
        "anything; the raw walk's peak, against which this was measured before, is a quarter of it."
    ),
}


def parse_others(path):
    """Commands seen using CPU in the samples, by the number of samples."""
    seen = collections.Counter()
    samples = 0
    if not path or not os.path.exists(path):
        return samples, seen
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line == "--":
                samples += 1
                continue
            parts = line.split(None, 1)
            if len(parts) == 2:
                seen[parts[1]] += 1
    return samples, seen


def fmt(value, unit):
    if unit == "MB":
        return "%.1f MB" % value
    if unit == "x":
        return "%.2fx" % value
    return "%.2f %s" % (value, unit)


def main(report_path, out_path):
    with open(report_path) as f:
        report = json.load(f)
    # The median of each benchmark's repetitions; a benchmark run once has
    # no aggregates, and then its one result stands.
    medians = {}
    counters = {}
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("run_type") != "aggregate" and name in medians:
            continue
        if "bytes" in b:
            medians[name] = (b["bytes"] / 1e6, "MB")
        else:
            medians[name] = (b["real_time"], b["time_unit"])
        counters[name] = b
    cases = {}
    stripped_counters = {}
    def unit_of(name):
        return "x" if name.split("/")[0] in DIMENSIONLESS else "ms"

    for name, value in medians.items():
        # Google Benchmark appends how a benchmark was run ("real_time",
        # "manual_time", "iterations:1", ...) to its name.
        parts = name.split("/")
        while parts and SUFFIX.match(parts[-1]):
            parts.pop()
        stripped_counters["/".join(parts)] = counters[name]
        if len(parts) < 3:
            continue
        if parts[-1] == "paired":
            # Both sides measured by turns in every iteration: each side's
            # mean time per iteration, in ms, is a counter named after it.
            for side in ("ours", "reference", "bound"):
                if side in counters[name]:
                    # A speedup is a factor, and higher is better; a scaling
                    # is a factor too, and lower is better.
                    unit = "x" if counters[name].get("speedup") or parts[0] in DIMENSIONLESS else "ms"
                    cases.setdefault("/".join(parts[:-1]), {})[side] = (counters[name][side], unit)
                    stripped_counters["/".join(parts[:-1] + [side])] = counters[name]
        elif parts[-1] in ("ours", "reference", "bound"):
            cases.setdefault("/".join(parts[:-1]), {})[parts[-1]] = value
    counters = stripped_counters

    env = os.environ.get
    ctx = report.get("context", {})
    lines = [
        "# Benchmark results",
        "",
        "Written by `script/bench`: ours divided by the reference, medians of %s repetitions, every pair "
        "measured in one run, the sides of each pair by turns within every iteration (repetitions in random order). Lower is better. The reference of "
        "the array conversions is a fresh allocation filled by one memcpy, which is what any conversion "
        "into new memory must at least cost." % env("TAMRELUSD_BENCH_REPETITIONS", "several"),
        "",
        "| target | ours | reference (or bound) | ratio | limit |",
        "|---|---|---|---|---|",
    ]
    detail = ["", "## Cases", "",
              "| case | ours | reference | ratio | bound | bound / reference | ours / bound |",
              "|---|---|---|---|---|---|---|"]
    failed = []
    # Targets whose bound alone is over the limit: no implementation that
    # does the unavoidable work can meet them on this machine.
    unreachable = []
    for target, limit, what, against in TARGETS:
        pairs = {k: v for k, v in cases.items()
                 if (k == target or k.startswith(target + "/")) and "ours" in v and against in v}
        if not pairs:
            lines.append("| %s: %s | not measured | not measured | - | %s |" % (target, what, limit))
            failed.append(target + " (not measured)")
            continue
        worst = None
        for key in sorted(pairs):
            (ours, unit), (ref, _) = pairs[key]["ours"], pairs[key]["reference"]
            # For a speedup the reference is divided by ours, so that a
            # ratio under the limit is good whatever the unit.
            ratio = ref / ours if unit == "x" else ours / ref
            bound = pairs[key].get("bound")
            bound_cells = "- | - | -"
            if bound:
                bound_cells = "%s | %.3f | %.3f" % (fmt(bound[0], unit), bound[0] / ref, ours / bound[0])
                if against == "reference" and bound[0] / ref > limit:
                    unreachable.append("%s (the bound is %.2f times the reference, ours %.2f times the bound)"
                                       % (key, bound[0] / ref, ours / bound[0]))
            extra = ""
            c = counters.get(key + "/ours", {})
            if unit == "MB" and "mapped" in c:
                extra = " (mapped file %.1f MB; without it %.1f MB, %.3f)" % (
                    c["mapped"] / 1e6, ours - c["mapped"] / 1e6, (ours - c["mapped"] / 1e6) / ref)
            if "seconds" in c:
                extra += " (%.1f s)" % c["seconds"]
            if "locations" in c:
                extra += " (%d locations)" % round(c["locations"])
            detail.append("| %s | %s%s | %s | %.3f | %s |" % (key, fmt(ours, unit), extra, fmt(ref, unit),
                                                              ratio, bound_cells))
            against_value = pairs[key][against][0]
            against_ratio = against_value / ours if unit == "x" else ours / against_value
            if worst is None or against_ratio > worst[0]:
                worst = (against_ratio, ours, against_value, unit, key)
        ratio, ours, ref, unit, key = worst
        lines.append("| %s: %s (worst case %s) | %s | %s | %.3f | %s |"
                     % (target, what, key, fmt(ours, unit), fmt(ref, unit), ratio, limit))
        if ratio > limit:
            failed.append(target)

    lines += ["", "Over the limit: " + (", ".join(failed) if failed else "none") + "."]
    if unreachable:
        lines += ["", "Out of reach on this machine, since the least work any implementation must do is already "
                  "over the limit: " + "; ".join(unreachable) + "."]

    # Pairs that belong to no target: figures shown for comparison.
    names = [t[0] for t in TARGETS]
    others = sorted(k for k, v in cases.items()
                    if not any(k == n or k.startswith(n + "/") for n in names) and "ours" in v and "reference" in v)
    if others:
        detail += ["", "## Other measurements", "", "| case | ours | reference | ratio |", "|---|---|---|---|"]
        for key in others:
            (ours, unit), (ref, _) = cases[key]["ours"], cases[key]["reference"]
            detail.append("| %s | %s | %s | %.3f |" % (key, fmt(ours, unit), fmt(ref, unit), ours / ref))

    # The opt-in run at ten times the size: benchmarks whose counters are
    # "<step>.seconds" (-1 when the step did not finish) and "<step>.peakMB",
    # one per motion; each conversion is shown over USD's own writing of its
    # output (Sdf authoring and save: as .usda for the .usda output, as .usdc
    # for the others).
    references = {"usdcToUsda": "authorUsdaWithSdf", "usdcToScc": "authorWithSdf", "sccToUsdc": "authorWithSdf"}
    for name, c in sorted(counters.items()):
        if name.split("/")[0] != "scale" or "locations" not in c:
            continue
        detail += ["", "## %s locations, %s (opt-in, TAMRELUSD_BENCH_HEAVY=1)" % (
            format(round(c["locations"]), ","), name.split("/")[2] if name.count("/") >= 2 else "moving groups"),
            "", "| step | seconds | peak resident set | time over USD's own writing |", "|---|---|---|---|"]
        for step in ("authorWithSdf", "authorUsdaWithSdf", "rawWalk", "usdSceneWalk", "usdcToUsda", "usdcToScc",
                     "sceneCacheWalk", "sccLayerToUsdc", "sccStageWalk", "layerUsdcStageWalk", "sccToUsdc",
                     "backRawWalk"):
            if step + ".seconds" not in c:
                detail.append("| %s | not run | - | - |" % step)
                continue
            seconds = c[step + ".seconds"]
            peak = c.get(step + ".peakMB")
            reference = c.get(references.get(step, "") + ".seconds", -1)
            detail.append("| %s | %s | %s | %s |" % (
                step, "%.1f" % seconds if seconds >= 0 else "not finished in %d s" % c.get("limitSeconds", 0),
                "%.1f MB" % peak if peak is not None else "-",
                "%.3f" % (seconds / reference) if step in references and seconds >= 0 and reference > 0 else "-"))
        # The stage walks at this size against their limits.
        ours, ref = c.get("sccStageWalk.seconds", -1), c.get("layerUsdcStageWalk.seconds", -1)
        if ours > 0 and ref > 0:
            detail += ["", "sceneCacheStage at this size: %.3f (limit 1.5); sceneCacheStageMemory: %.3f (limit 1.5)."
                       % (ours / ref, c["sccStageWalk.peakMB"] / c["layerUsdcStageWalk.peakMB"])]

    samples, others = parse_others(env("TAMRELUSD_BENCH_OTHERS"))
    if samples:
        busy = ", ".join("%s (%d)" % (cmd, n) for cmd, n in others.most_common(8)) or "nothing else"
        others_text = ("Other processes using over 10%% of a core, by the number of %d samples taken during "
                       "the run in which they were: %s." % (samples, busy))
    else:
        others_text = "Other processes were not sampled."
    # USD's worker threads spin while they wait for work; on a machine with
    # more runnable threads than cores that spinning takes the time of the
    # threads it waits for (a stage that opens in 1.3 s on one thread took
    # 48 s on fifteen at a load of 56), which makes any figure of such a
    # run a figure of the load.
    loads = []
    for name in ("TAMRELUSD_BENCH_LOAD_BEFORE", "TAMRELUSD_BENCH_LOAD_AFTER"):
        try:
            loads.append(float(env(name, "").split()[0]))
        except (ValueError, IndexError):
            pass
    cores = ctx.get("num_cpus", 0)
    threads = env("PXR_WORK_THREAD_LIMIT", "")
    if loads and cores and max(loads) > cores:
        lines += ["", "Provisional: the machine was overloaded during this run (load average %.1f on %d cores)%s; "
                  "its figures show the load as much as the code." % (
                      max(loads), cores,
                      ", with USD limited to %s worker thread(s)" % threads if threads else
                      ", with USD's worker threads unlimited, which spin on an overloaded machine")]
    lines += [
        "",
        "## Environment",
        "",
        "- Machine: %s cores (%s), run at %s; load average before the run %s, after it %s."
        % (ctx.get("num_cpus", "?"), ctx.get("host_name", "?"), ctx.get("date", "?"),
           env("TAMRELUSD_BENCH_LOAD_BEFORE", "?"), env("TAMRELUSD_BENCH_LOAD_AFTER", "?")),
        "- " + others_text + " The machine is shared with other engineers' builds and tests, so absolute times "
        "vary from run to run; the two sides of each pair run by turns within every iteration, so that "
        "what changes during the run falls on both alike.",
        "- OpenUSD: %s. Worker threads: %s." % (
            env("TAMRELUSD_BENCH_USD", "?"),
            "PXR_WORK_THREAD_LIMIT=%s" % threads if threads else "as many as cores (PXR_WORK_THREAD_LIMIT unset)"),
        "- Compiler and flags: %s, %s." % (env("TAMRELUSD_BENCH_COMPILER", "?"), env("TAMRELUSD_BENCH_FLAGS", "?")),
        "- Google Benchmark %s (the distribution's build, which reports itself as a debug build; it only "
        "times, the code timed is ours and USD's)." % env("TAMRELUSD_BENCH_GBENCH", "?"),
        "",
        "## What each target measures",
        "",
    ]
    for target, _, _, _ in TARGETS:
        lines.append("- %s: %s" % (target, NOTES[target]))

    with open(out_path, "w") as f:
        f.write("\n".join(lines + detail) + "\n")
    print("\n".join(lines[:lines.index("## Environment")]))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
