#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes an Evolution-shaped summary database (folders.db: the "folders" table and one table per
# folder with Evolution 3.46's columns) with N message rows, nine in ten in INBOX and the rest in Sent,
# for timing the summary read.   make_folders_db.py FILE N
import sqlite3, random, sys
n=int(sys.argv[2]); db=sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE folders ( folder_name TEXT PRIMARY KEY, version REAL, flags INTEGER, nextuid INTEGER, time NUMERIC, saved_count INTEGER, unread_count INTEGER, deleted_count INTEGER, junk_count INTEGER, visible_count INTEGER, jnd_count INTEGER, bdata TEXT )")
cols="uid TEXT PRIMARY KEY , flags INTEGER , msg_type INTEGER , read INTEGER , deleted INTEGER , replied INTEGER , important INTEGER , junk INTEGER , attachment INTEGER , dirty INTEGER , size INTEGER , dsent NUMERIC , dreceived NUMERIC , subject TEXT , mail_from TEXT , mail_to TEXT , mail_cc TEXT , mlist TEXT , followup_flag TEXT , followup_completed_on TEXT , followup_due_by TEXT , part TEXT , labels TEXT , usertags TEXT , cinfo TEXT , bdata TEXT, userheaders TEXT, preview TEXT, created TEXT, modified TEXT"
r=random.Random(1)
names=["Anna Schmidt","Jürgen Groß","Zoë Martin","Bob Lee","Иван Петров","李雷"]
for f,count in (("INBOX",n*9//10),("Sent",n-n*9//10)):
    db.execute("INSERT INTO folders VALUES (?,14.0,0,0,0,0,0,0,0,0,0,'')",(f,))
    db.execute('CREATE TABLE "%s" (%s)'%(f,cols))
    rows=[]
    for i in range(count):
        a=r.randrange(2000); t=1500000000+r.randrange(250000000)
        fr='%s <user%d@example%d.org>'%(names[a%6],a,a%50)
        to='Me <me@example.org>, "Doe, J" <jd%d@x.org>'%(a%7)
        rows.append((str(i+1),0,0,1,0,0,0,0,0,0,1000,t,t+30 if f=="INBOX" else 0,'subject %d'%i,fr,to,'cc%d@example.org'%(a%9)))
    db.executemany('INSERT INTO "%s" (uid,flags,msg_type,read,deleted,replied,important,junk,attachment,dirty,size,dsent,dreceived,subject,mail_from,mail_to,mail_cc) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)'%f,rows)
db.commit()
