var GeneralLabel = ['8-25','8-26','8-27','8-28','8-29','8-30','8-31','9-1',];
var DataSent = [];
var DataReceived = [3,3,5,3,3,3,3,3,];
var SenderLabel = [];
var DataSender = [];
var ReceiverLabel = ['anna','ben','clara','david','emma','felix','greta',];
var DataReceiver = [1,1,1,1,1,1,1,];
