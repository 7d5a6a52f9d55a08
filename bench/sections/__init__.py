"""The report's sections, in the order the report shows them. Each module
defines its own: how it measures into the run's document, how it renders,
which targets it judges and which charts it draws (report.Section). A new
section is a module of its own and one entry here."""

from sections import instructions, many_files, parallel, \
    parallel_decompress, peers, shape, single, small, syscalls

SECTIONS = [
    peers.SECTION,
    single.SECTION,
    shape.SECTION,
    *small.SECTIONS,
    syscalls.SECTION,
    instructions.SECTION,
    parallel.SECTION,
    parallel_decompress.SECTION,
    many_files.SECTION,
]

BY_NAME = {section.name: section for section in SECTIONS}
