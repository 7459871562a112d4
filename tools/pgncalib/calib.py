# Calibration of an engine's reported scores against game results, from the
# move comments of the match tool's PGN ({+0.45/11 0.279s}): the expected
# score per band of reported score, and per side and phase at -0.3..+0.3,
# with a least-squares logistic fit. Usage: calib.py NAME FILE.pgn...
import re,sys,math
name=sys.argv[1]
rows=[]  # (score pawns for NAME, result for NAME, side, move number)
for f in sys.argv[2:]:
    for g in open(f).read().split('[Event ')[1:]:
        wh=re.search(r'\[White "([^"]+)"\]',g).group(1)
        bl=re.search(r'\[Black "([^"]+)"\]',g).group(1)
        res=re.search(r'\[Result "([^"]+)"\]',g).group(1)
        if res not in ('1-0','0-1','1/2-1/2') or name not in (wh,bl): continue
        r={'1-0':1.0,'0-1':0.0,'1/2-1/2':0.5}[res]
        side=0 if wh==name else 1
        if side: r=1-r
        body=g[g.index('\n\n'):]
        for m in re.finditer(r'(\d+)\.(\.\.)?\s+\S+\s+\{([+-])(M?)([\d.]+)/\d+',body):
            black=m.group(2) is not None
            if (1 if black else 0)!=side or m.group(4): continue
            s=float(m.group(5))*(1 if m.group(3)=='+' else -1)
            rows.append((s,r,side,int(m.group(1))))
def bucket(lo,hi,sel=lambda x:True):
    v=[r for s,r,sd,mv in rows if lo<=s<=hi and sel((s,r,sd,mv))]
    return len(v),(sum(v)/len(v) if v else float('nan'))
def fit(sel=lambda x:True):
    # result ~ logistic((s - a)/b), least squares by grid search
    pts=[(s,r) for s,r,sd,mv in rows if abs(s)<=4 and sel((s,r,sd,mv))]
    best=None
    for a in [x/100 for x in range(-150,151,2)]:
        for b in [x/100 for x in range(20,301,4)]:
            e=sum((1/(1+math.exp(-(s-a)/b))-r)**2 for s,r in pts)
            if best is None or e<best[0]: best=(e,a,b)
    return len(pts),best[1],best[2]
print(f"{name}: {len(rows)} move scores")
for lo,hi in [(-9,-1.5),(-1.5,-0.7),(-0.7,-0.3),(-0.3,0.3),(0.3,0.7),(0.7,1.5),(1.5,9)]:
    n,e=bucket(lo,hi); print(f"  reported {lo:+.1f}..{hi:+.1f}: {n:6d} moves, expected score {e:.3f}")
for label,sel in [("all",lambda x:True),("as White",lambda x:x[2]==0),("as Black",lambda x:x[2]==1),
                  ("moves <= 30",lambda x:x[3]<=30),("moves 31-60",lambda x:30<x[3]<=60),("moves > 60",lambda x:x[3]>60)]:
    n,e=bucket(-0.3,0.3,sel); n2,a,b=fit(sel)
    print(f"  {label:12s} -0.3..+0.3: {n:6d} moves, expected {e:.3f}; fit on {n2} scores: even at {a:+.2f} pawns, scale {b:.2f}")
