"""Times linkharvest, the bound, ripgrep, grep and the reading floor on the corpora, and keeps the
raw results of the run in one folder: per corpus hyperfine's JSON export (its rounds merged), the
peak memory and the lines each command wrote; Google Benchmark's JSON for the scanner alone; and
run.json (machine, load, tools, program, settings, how long each stage took). report.py turns
that folder into tables and a picture. bench/run calls this after it has built the programs:

    python3 bench/measure.py --program P --bound B --scan-bench S --out DIR [R|B|M ...]
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import time

import corpus

MARKER_RE = 'href="[^"]*"'  # what ripgrep and grep are asked to find
PAGES_GLOB = '*.htm*'
DEFAULT_RUNS = 10  # timed runs per command, after one warm-up
CORE_STEPS = (1, 2, 4, 8)  # and all the processors this process may run on


def say(text):
    print('bench: ' + text, file=sys.stderr, flush=True)


def cpu_list(cpus):
    """taskset's form of a list of processors: 0-3,8."""
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else '%d-%d' % (start, c))
            start = None
    return ','.join(parts)


def core_counts(cpus):
    counts = [n for n in CORE_STEPS if n <= len(cpus)]
    if len(cpus) not in counts:
        counts.append(len(cpus))
    return counts


# linkharvest is timed twice on each number of cores: into a folder without vystup.txt, and
# replacing the one the run before left, so that what replacing a file costs (the old file's blocks
# are freed when the new one takes its name) shows beside the run that has none to replace.
REPLACING = 'linkharvest replacing'
# linkharvest built to open every page by the route of kernels without the one-call page open.
OLDER_OPEN = 'linkharvest, older page open'
FRESH_OUTPUT = 'rm -f vystup.txt'
# The previous output written back to disk first, as one from an earlier day would be.
PREVIOUS_OUTPUT = 'test -f vystup.txt && sync vystup.txt'


class Command:
    """One timed command: what it is (tool, cores), its shell text (run in the corpus folder), the
    file it writes, whose lines are counted, and what runs before each timed run (not timed)."""

    def __init__(self, tool, cores, text, output, prepare=None):
        self.tool, self.cores, self.text, self.output = tool, cores, text, output
        self.prepare = prepare

    @property
    def name(self):
        if self.cores is None:
            return self.tool
        return '%s, %d core%s' % (self.tool, self.cores, 's'[:self.cores != 1])


def commands(name, program, bound, cpus, older_open=None):
    """The commands timed on corpus NAME, run in its folder; ../out is the corpora's out folder.
    OLDER_OPEN, the program built with the older page open, is timed beside it where given."""
    q = shlex.quote
    pattern = q(MARKER_RE)
    floor = "find . -maxdepth 1 -type f -name '%s' -print0 | wc -l --files0-from=- > /dev/null" % (
        PAGES_GLOB)
    if name == 'M':  # 100,000 names overflow the argument list: xargs splits them
        grep = ("find . -maxdepth 1 -type f -name '%s' -print0 | LC_ALL=C xargs -0 grep -ohi %s"
                ' > ../out/M-grep.txt' % (PAGES_GLOB, pattern))
    else:
        grep = 'LC_ALL=C grep -ohi %s -- %s > ../out/%s-grep.txt' % (pattern, PAGES_GLOB, name)
    out = [Command('floor: wc -l', None, floor, None),
           Command('grep', None, grep, '../out/%s-grep.txt' % name)]
    for n in core_counts(cpus):
        held = 'taskset -c %s ' % cpu_list(cpus[:n])
        out.append(Command('linkharvest', n, held + q(program), 'vystup.txt', FRESH_OUTPUT))
        # Right after the run that left the output it replaces.
        out.append(Command(REPLACING, n, held + q(program), 'vystup.txt', PREVIOUS_OUTPUT))
        if older_open:
            out.append(Command(OLDER_OPEN, n, held + q(older_open), 'vystup.txt', FRESH_OUTPUT))
        out.append(Command('bound', n, held + '%s -j %d > ../out/%s-bound-j%d.txt' % (
            q(bound), n, name, n), '../out/%s-bound-j%d.txt' % (name, n)))
        out.append(Command('rg', n, held + "rg -j%d -oiN --no-filename %s -g '%s' . > "
                           '../out/%s-rg-j%d.txt' % (n, pattern, PAGES_GLOB, name, n),
                           '../out/%s-rg-j%d.txt' % (name, n)))
    return out


def run_hyperfine(folder, cmds, runs, export):
    """Times the commands in `runs` rounds, every command once a round (hyperfine --runs 1; one
    warm-up of each before the first), so that a busy spell on a shared machine falls on all of
    them alike and not on the few that ran during it. The rounds' exports are merged into one file
    of hyperfine's own form: each command's times over all rounds and the statistics over them."""
    part = export + '.round'
    merged = []
    for k in range(runs):
        say('round %d of %d' % (k + 1, runs))
        args = ['hyperfine', '--shell=bash', '--style', 'none', '--runs', '1',
                '--export-json', part] + (['--warmup', '1'] if k == 0 else [])
        for c in cmds:
            # One --prepare for each command, in their order (true where there is nothing to do).
            args += ['--prepare', c.prepare or 'true']
        for c in cmds:
            args += ['-n', c.name, c.text]
        subprocess.run(args, cwd=folder, check=True)
        with open(part) as f:
            results = json.load(f)['results']
        if not merged:
            merged = [dict(r, user_times=[r['user']], system_times=[r['system']])
                      for r in results]
            continue
        for m, r in zip(merged, results):
            m['times'] += r['times']
            m['exit_codes'] += r['exit_codes']
            m['user_times'].append(r['user'])
            m['system_times'].append(r['system'])
    os.remove(part)
    for m in merged:
        t = m['times']
        m.update(mean=statistics.mean(t), stddev=statistics.stdev(t) if len(t) > 1 else None,
                 median=statistics.median(t), min=min(t), max=max(t),
                 user=statistics.mean(m['user_times']),
                 system=statistics.mean(m['system_times']))
    with open(export, 'w') as f:
        json.dump(dict(results=merged, rounds=runs), f, indent=2)


def peak_memory(folder, cmds, scratch):
    """Runs each command once under /usr/bin/time -v: its maximum resident set (for a pipeline,
    its largest process) and the lines it wrote."""
    rows = []
    for c in cmds:
        if c.output and c.tool != REPLACING:
            path = os.path.join(folder, c.output)
            if os.path.exists(path):
                os.remove(path)
        if c.prepare:
            subprocess.run(['bash', '-c', c.prepare], cwd=folder, check=True)
        subprocess.run(['/usr/bin/time', '-v', '-o', scratch, 'bash', '-c', c.text], cwd=folder,
                       check=True)
        kib = None
        with open(scratch) as f:
            for line in f:
                if 'Maximum resident set size' in line:
                    kib = int(line.rsplit(':', 1)[1])
        lines = None
        if c.tool == 'bound':  # its one line: "N hits in P pages, ..."
            with open(os.path.join(folder, c.output)) as f:
                lines = int(f.read().split()[0])
        elif c.output:
            with open(os.path.join(folder, c.output), 'rb') as f:
                lines = sum(chunk.count(b'\n') for chunk in iter(lambda: f.read(1 << 20), b''))
        rows.append(dict(name=c.name, tool=c.tool, cores=c.cores, max_rss_kib=kib, lines=lines,
                         command=c.text, prepare=c.prepare))
    os.remove(scratch)
    return rows


def first_line(args):
    try:
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return '?'
    return out.split('\n', 1)[0]


def file_system(folder):
    """The type and mount options of the file system that holds `folder`: whether it is mounted
    with discard decides much of what replacing a large output costs."""
    line = first_line(['findmnt', '-n', '-o', 'FSTYPE,OPTIONS', '-T', folder]).split()
    return dict(type=line[0], options=line[1]) if len(line) == 2 else dict(type='?', options='?')


def machine():
    model = 'unknown'
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                model = line.split(':', 1)[1].strip()
                break
    flags = ''
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('flags'):
                flags = line
                break
    return dict(cpu=model, processors=os.cpu_count(), avx2=' avx2' in flags,
                memory_gib=round(os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2**30))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--program', required=True, help='the linkharvest to time')
    ap.add_argument('--program-note', default='', help='where the program comes from')
    ap.add_argument('--program-older-open',
                    help='the same program built with the older page open (left out when not '
                    'given)')
    ap.add_argument('--bound', required=True)
    ap.add_argument('--scan-bench', help='the scanner microbenchmark (left out when not given)')
    ap.add_argument('--out', required=True, help='folder for the raw results of this run')
    ap.add_argument('--runs', type=int, default=0, help='timed runs per command (default %d)' %
                    DEFAULT_RUNS)
    ap.add_argument('corpora', nargs='*', metavar='R|B|M', help='default: all three')
    a = ap.parse_args(argv)
    for c in a.corpora:
        if c not in corpus.ABOUT:
            ap.error('unknown corpus %r (expected R, B or M)' % c)
    names = [c for c in 'RBM' if c in a.corpora] or ['R', 'B', 'M']
    runs = a.runs or DEFAULT_RUNS
    os.makedirs(a.out, exist_ok=True)
    bench = os.path.dirname(os.path.abspath(__file__))
    corpora = corpus.Corpora(os.path.join(bench, 'corpora'))
    os.makedirs(os.path.join(corpora.root, 'out'), exist_ok=True)
    os.environ.pop('RIPGREP_CONFIG_PATH', None)  # a configuration file would change what rg does
    cpus = sorted(os.sched_getaffinity(0))
    started = time.time()
    load_before = os.getloadavg()[0]  # the machine's load: how noisy the run may be
    stages = []

    def stage(label, fn, *args):
        say('== ' + label)
        t = time.time()
        value = fn(*args)
        stages.append(dict(stage=label, seconds=round(time.time() - t, 1)))
        return value

    for name in names:
        stage('corpus ' + name, corpora.prepare, name)
    profiles = {n: corpora.profile(n) for n in names}
    memory = {}
    for name in names:
        cmds = commands(name, a.program, a.bound, cpus, a.program_older_open)
        folder = corpora.folder(name)
        say('corpus %s: timing %d commands, 1 warm-up and %d timed runs each, in rounds' % (
            name, len(cmds), runs))
        stage('time ' + name, run_hyperfine, folder, cmds, runs,
              os.path.join(a.out, name + '.hyperfine.json'))
        say('corpus %s: peak memory, one run each' % name)
        memory[name] = stage('memory ' + name, peak_memory, folder, cmds,
                             os.path.join(a.out, name + '.time.tmp'))
        with open(os.path.join(a.out, name + '.memory.json'), 'w') as f:
            json.dump(memory[name], f, indent=1)
    if a.scan_bench:
        args = ['taskset', '-c', str(cpus[0]), a.scan_bench, '--benchmark_min_time=0.5',
                '--benchmark_out_format=json',
                '--benchmark_out=' + os.path.join(a.out, 'scan_bench.json'),
                corpora.folder('R')]
        if 'B' in names:
            args.append(os.path.join(corpora.folder('B'), 'big.html'))
        stage('scanner alone', lambda: subprocess.run(args, check=True))
    meta = dict(
        date=time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started)),
        machine=machine(), cpus=cpu_list(cpus), core_counts=core_counts(cpus),
        program=a.program, program_note=a.program_note,
        program_older_open=a.program_older_open, runs=runs, corpora=names,
        profiles=profiles,
        about={n: corpus.ABOUT[n] for n in names},
        tools=dict(hyperfine=first_line(['hyperfine', '--version']),
                   rg=first_line(['rg', '--version']), grep=first_line(['grep', '--version']),
                   wc=first_line(['wc', '--version'])),
        load=dict(before=load_before, after=os.getloadavg()[0]),
        file_system=file_system(corpora.root),
        stages=stages, seconds=round(time.time() - started, 1))
    with open(os.path.join(a.out, 'run.json'), 'w') as f:
        json.dump(meta, f, indent=1)
    for s in stages:
        say('%-24s %8.1f s' % (s['stage'], s['seconds']))
    say('%-24s %8.1f s' % ('measuring, all', meta['seconds']))


if __name__ == '__main__':
    main(sys.argv[1:])
