# Where the opponent calls the position level (its score within +-0.3 on the
# move after ours), what do we report? Usage: agree.py NAME files...
import re,sys,statistics
name=sys.argv[1]
ours=[];pairs=[]
for f in sys.argv[2:]:
    for g in open(f).read().split('[Event ')[1:]:
        wh=re.search(r'\[White "([^"]+)"\]',g).group(1)
        bl=re.search(r'\[Black "([^"]+)"\]',g).group(1)
        if name not in (wh,bl): continue
        side=0 if wh==name else 1
        body=g[g.index('\n\n'):]
        seq=[]
        for m in re.finditer(r'(\d+)\.(\.\.)?\s+\S+\s+\{([+-])(M?)([\d.]+)/\d+',body):
            mover=1 if m.group(2) else 0
            s=None if m.group(4) else float(m.group(5))*(1 if m.group(3)=='+' else -1)
            seq.append((mover,s))
        for (m1,s1),(m2,s2) in zip(seq,seq[1:]):
            if m1==side and m2!=side and s1 is not None and s2 is not None:
                pairs.append((s1,-s2))
level=[a for a,b in pairs if abs(b)<=0.3]
print(f"{name}: {len(pairs)} move pairs; where the opponent's score is within +-0.3 ({len(level)}): our median {statistics.median(level):+.2f}, mean {statistics.mean(level):+.2f}")
big=[(a,b) for a,b in pairs if abs(a)<=4 and abs(b)<=4]
import math
sa=sum(abs(a) for a,b in big)/len(big); sb=sum(abs(b) for a,b in big)/len(big)
print(f"  mean |score| within 4 pawns: ours {sa:.2f}, opponent's {sb:.2f}, ratio {sa/sb:.2f}; mean of ours + opponent's {statistics.mean(a-b for a,b in big):+.2f}")
