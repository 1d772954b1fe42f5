# The data of every model: the user's file where the config names one, otherwise a set simulated
# by velmora-simulate (the default data set unless the config changes its options).

DATA = config.get("data") or {"simulate": {}}
LAYOUT_KEYS = ("N", "J", "CnsIndx", "OrdIndx")


if "file" in DATA:
    DATA_FILE = str(DATA["file"])
    TYPES_FILE = str(DATA["types"]) if DATA.get("types") else None
    TRUTH_DIR = str(DATA["truth"]) if DATA.get("truth") else None
    layout = DATA.get("layout") or {}
    if TYPES_FILE is None and set(layout) != set(LAYOUT_KEYS):
        raise WorkflowError("config: data: a numeric data file needs layout: with "
                            + ", ".join(LAYOUT_KEYS) + " (or types: for a CSV file)")
    INIT_DATA_ARGS = option_words(layout)
    if TYPES_FILE is not None:
        INIT_DATA_ARGS += f" --types {shlex.quote(TYPES_FILE)}"

elif "simulate" in DATA:
    SIMULATE = DATA.get("simulate") or {}
    DATA_FILE = f"{R}/data/Y.txt"
    TYPES_FILE = None
    TRUTH_DIR = f"{R}/data/truth"
    # velmora-init reads the layout the data was simulated with.
    INIT_DATA_ARGS = option_words({k: SIMULATE[k] for k in LAYOUT_KEYS if k in SIMULATE})

    rule simulate:
        output:
            data=DATA_FILE,
            truth=directory(TRUTH_DIR),
        log:
            f"{R}/data/simulate.log",
        params:
            options=option_words(SIMULATE),
            folder=f"{R}/data",
        resources:
            mem_mb=rule_resources("simulate", "mem_mb", 1000),
            runtime=rule_resources("simulate", "runtime", 10),
        shell:
            """
            if ! {VELMORA_SIMULATE} {params.options} --output-dir {params.folder} > {log}; then
              echo "velmora-simulate failed: $(cat {log})" >&2
              exit 1
            fi
            """

else:
    raise WorkflowError("config: data: needs simulate: (options of velmora-simulate) or file:")
