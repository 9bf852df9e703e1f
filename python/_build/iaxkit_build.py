"""A PEP 517 build backend for the pure-Python iaxkit package.

It reads the name, version and entry points from pyproject.toml's
[project] table (with a tiny reader of the few forms used there, since
tomllib exists only from Python 3.11) and writes the wheel with zipfile.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(HERE, "src", "iaxkit")


def _project():
    """name, version, description, requires-python and entry points."""
    meta, entry_points, section = {}, {}, None
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = re.fullmatch(r"\[(.+)\]", line)
            if m:
                section = m.group(1)
                continue
            m = re.fullmatch(r'"?([^"=]+?)"?\s*=\s*"([^"]*)"', line)
            if not m:
                continue
            key, value = m.groups()
            if section == "project":
                meta[key] = value
            elif section and section.startswith("project.entry-points."):
                group = section.split(".", 2)[2]
                entry_points.setdefault(group, []).append((key, value))
    return meta, entry_points


def _dist_info():
    meta, entry_points = _project()
    name, version = meta["name"], meta["version"]
    metadata = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                f"Summary: {meta.get('description', '')}\nLicense: MIT\n"
                f"Requires-Python: {meta.get('requires-python', '>=3.9')}\n")
    eps = "".join(f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in items) + "\n"
                  for group, items in entry_points.items())
    wheel = ("Wheel-Version: 1.0\nGenerator: iaxkit_build\nRoot-Is-Purelib: true\n"
             "Tag: py3-none-any\n")
    return name, version, {"METADATA": metadata, "WHEEL": wheel, "entry_points.txt": eps,
                           "top_level.txt": "iaxkit\n"}


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}\n"


def _write_wheel(directory, files):
    name, version, info = _dist_info()
    filename = f"{name}-{version}-py3-none-any.whl"
    dist = f"{name}-{version}.dist-info"
    entries = list(files) + [(f"{dist}/{k}", v.encode()) for k, v in info.items()]
    record = "".join(_record_line(p, d) for p, d in entries) + f"{dist}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in entries + [(f"{dist}/RECORD", record.encode())]:
            z.writestr(zipfile.ZipInfo(path, (2020, 1, 1, 0, 0, 0)), data)
    return filename


def _package_files():
    out = []
    for root, dirs, names in os.walk(SOURCE):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for n in sorted(names):
            if n.endswith(".py"):
                full = os.path.join(root, n)
                rel = os.path.relpath(full, os.path.dirname(SOURCE)).replace(os.sep, "/")
                with open(full, "rb") as f:
                    out.append((rel, f.read()))
    return out


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version, info = _dist_info()
    dist = os.path.join(metadata_directory, f"{name}-{version}.dist-info")
    os.makedirs(dist, exist_ok=True)
    for k, v in info.items():
        with open(os.path.join(dist, k), "w", encoding="utf-8") as f:
            f.write(v)
    return os.path.basename(dist)


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts the source folder on the path."""
    pth = (os.path.dirname(SOURCE) + "\n").encode()
    return _write_wheel(wheel_directory, [("iaxkit_editable.pth", pth)])


def build_sdist(sdist_directory, config_settings=None):
    name, version, info = _dist_info()
    base = f"{name}-{version}"
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as t:
        for rel in ["pyproject.toml", "_build/iaxkit_build.py"] + \
                ["src/" + p for p, _ in _package_files()]:
            t.add(os.path.join(HERE, rel), arcname=f"{base}/{rel}")
        data = info["METADATA"].encode()
        ti = tarfile.TarInfo(f"{base}/PKG-INFO")
        ti.size = len(data)
        t.addfile(ti, io.BytesIO(data))
    return filename
