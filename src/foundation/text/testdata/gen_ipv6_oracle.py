# Writes ipv6_oracle.inc: canonical IPv6 texts as Python's ipaddress gives them.
# python3 src/foundation/text/testdata/gen_ipv6_oracle.py > src/foundation/text/testdata/ipv6_oracle.inc
import ipaddress, random
r = random.Random(20261216)
def rand_groups():
    # zero-heavy, so that runs of zero groups and ties occur often
    return [r.choice([0, 0, 0, 1, r.randrange(0x10000), r.randrange(0x100)]) for _ in range(8)]
def spell(g):
    s = format(g, 'x')
    s = s.rjust(r.choice([len(s), 4]), '0')
    return ''.join(c.upper() if r.random() < 0.3 else c for c in s)
inputs = []
for _ in range(120):
    g = rand_groups()
    parts = [spell(x) for x in g]
    if r.random() < 0.25:  # IPv4 tail
        v4 = '.'.join(str(b) for b in (g[6] >> 8, g[6] & 255, g[7] >> 8, g[7] & 255))
        parts = parts[:6] + [v4]
    if r.random() < 0.6:  # cut a gap that may be zero or not: only zero gaps stay valid
        n = len(parts)
        i = r.randrange(n); j = r.randrange(i, n + 1)
        text = ':'.join(parts[:i]) + '::' + ':'.join(parts[j:])
    else:
        text = ':'.join(parts)
    inputs.append(text)
inputs += ['', '::', '::1', '1::', '::ffff:1.2.3.4', '::1.2.3.4', '1:2:3:4:5:6:7::', '::2:3:4:5:6:7:8',
  '1:0:0:2:0:0:0:3', '1:0:0:0:2:0:0:0', '0:0:1:0:0:0:0:0', '0:1:0:1:0:1:0:1', '2001:DB8:0:0:1:0:0:1',
  '0:0:0:0:0:0:0:1', 'FFFF:ffff:FfFf:0000:0:00:000:0', '1:2:3:4:5:6:1.2.3.4',
  ':::', '1:::2', '1::2::3', '::1::', '1:2:3:4:5:6:7', '1:2:3:4:5:6:7:8:9', '1::2:3:4:5:6:7:8',
  '12345::', '1:2:3:4:5:6:7:g', ':1:2:3:4:5:6:7', '1:2:3:4:5:6:7:', '1:2:3:4:5:6:7:8:',
  '::1.2.3', '::1.2.3.4.5', '::256.0.0.1', '::01.2.3.4', '::1.2.3.04', '::1.2.3.4:5', '1.2.3.4::',
  '::1.2.3.', '::.1.2.3', '::1..2.3', '1.2.3.4', '::-1.2.3.4', ' ::1', '::1 ', '::0x1', '[::1]',
  '::ffff:0.0.0.0', '::ffff:255.255.255.255', '::1000.1.1.1', '1:2:3:4:5:6:7:1.2.3.4',
  '1::2:3:4:5:6:1.2.3.4', '1:2:3:4:5::1.2.3.4', '::0:0:0:0:0:0:0', 'a:b:c:d:e:f:0:0']
print('// Canonical IPv6 texts from Python\'s ipaddress (3.11), which writes an IPv4 tail as two')
print('// hexadecimal groups as we do. Made by gen_ipv6_oracle.py beside this file;')
print('// {input, compressed form or nullptr when ipaddress refuses the text}.')
for t in inputs:
    try:
        out = '"%s"' % ipaddress.IPv6Address(t).compressed
    except ValueError:
        out = 'nullptr'
    print('{"%s", %s},' % (t, out))
