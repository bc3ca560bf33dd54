program bufdataset_interop;
// Writes a table with FPC's TBufDataset in the XML data packet form, or
// prints what TBufDataset shows of such a file: one FIELD line per field,
// one ROW line per row, "<null>" for a null, a backslash and n for a line break.
{$mode objfpc}{$H+}
uses
  cwstring, SysUtils, Classes, DB, BufDataset, XMLDatapacketReader;

procedure WriteSample(const FileName: string);
var
  ds: TBufDataset;
begin
  ds := TBufDataset.Create(nil);
  try
    ds.FieldDefs.Add('ID', ftInteger);
    ds.FieldDefs.Add('NAME', ftString, 20);
    ds.FieldDefs.Add('PRICE', ftFloat);
    ds.FieldDefs.Add('NOTE', ftMemo);
    ds.FieldDefs.Add('BIG', ftLargeint);
    ds.CreateDataset;
    ds.Append;
    ds.FieldByName('ID').AsInteger := 1;
    ds.FieldByName('NAME').AsString := '中文字';
    ds.FieldByName('PRICE').AsFloat := 2.5;
    ds.FieldByName('NOTE').AsString := 'memo line 1' + LineEnding + '備註';
    ds.FieldByName('BIG').AsLargeInt := 9007199254740993;
    ds.Post;
    ds.Append;
    ds.FieldByName('ID').AsInteger := 2;
    ds.FieldByName('NAME').AsString := 'second';
    ds.Post;
    ds.Append;
    ds.FieldByName('ID').AsInteger := 3;
    ds.FieldByName('NAME').AsString := 'to delete';
    ds.Post;
    ds.MergeChangeLog;
    // A changed and a deleted row travel with their original versions.
    ds.First;
    ds.Next;
    ds.Edit;
    ds.FieldByName('NAME').AsString := 'edited';
    ds.FieldByName('PRICE').AsFloat := -0.125;
    ds.Post;
    ds.Last;
    ds.Delete;
    ds.Append;
    ds.FieldByName('ID').AsInteger := 4;
    ds.FieldByName('NOTE').AsString := 'added';
    ds.Post;
    ds.SaveToFile(FileName, dfXML);
  finally
    ds.Free;
  end;
end;

procedure Print(const FileName: string);
var
  ds: TBufDataset;
  i: Integer;
  line: string;
begin
  ds := TBufDataset.Create(nil);
  try
    ds.LoadFromFile(FileName);
    for i := 0 to ds.FieldCount - 1 do
      WriteLn('FIELD|', ds.Fields[i].FieldName);
    ds.First;
    while not ds.EOF do
    begin
      line := 'ROW';
      for i := 0 to ds.FieldCount - 1 do
        if ds.Fields[i].IsNull then
          line := line + '|<null>'
        else
          line := line + '|' + StringReplace(ds.Fields[i].AsString, LineEnding, '\n', [rfReplaceAll]);
      WriteLn(line);
      ds.Next;
    end;
  finally
    ds.Free;
  end;
end;

begin
  if (ParamCount = 2) and (ParamStr(1) = 'write') then
    WriteSample(ParamStr(2))
  else if (ParamCount = 2) and (ParamStr(1) = 'print') then
    Print(ParamStr(2))
  else
  begin
    WriteLn(StdErr, 'usage: bufdataset_interop write|print FILE');
    Halt(2);
  end;
end.
